/*
 * Decides how a get request is carried out and then runs it. route_get sorts the request in a
 * fixed order: the video option, then a magnet link, then a torrent URL, then a parsed URL whose
 * scheme picks FTP or HTTP. run_get then branches on the resulting variant. Video and torrent
 * requests go to their own runners, and FTP is handled here. HTTP goes through run_http_download,
 * using a client built from the proxy option.
 */
#include "zyq/cli/get.hpp"

#include "zyq/cli/http_run.hpp"
#include "zyq/cli/progress.hpp"
#include "zyq/cli/torrent_run.hpp"
#include "zyq/cli/video_run.hpp"
#include "zyq/common/text.hpp"
#include "zyq/core/download.hpp"
#include "zyq/protocol/filename.hpp"
#include "zyq/protocol/http_client.hpp"
#include "zyq/torrent/torrent.hpp"
#include "zyq/common/program.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

namespace zyq::cli {

namespace fs = std::filesystem;

std::string default_output_name() { return "download.bin"; }

// The video option wins over anything in the URL, and both torrent tests run before parsing, so
// text that is not a valid URL can still route to video or torrent. A parse failure is the only
// error.
Result<GetRoute, url::ParseError> route_get(const Get& get) {
    if (get.video) return GetRoute{VideoRoute{}};
    if (torrent::is_magnet(get.url)) return GetRoute{TorrentRoute{}};
    if (torrent::is_torrent_url(get.url)) return GetRoute{TorrentRoute{}};
    auto parsed = url::Url::parse(get.url);
    if (!parsed) return make_err(parsed.error());
    if (parsed->scheme() == "ftp" || parsed->scheme() == "ftps") return GetRoute{FtpRoute{std::move(*parsed)}};
    // Any other parsed scheme, even one HTTP cannot serve, falls through to the HTTP route.
    return GetRoute{HttpRoute{std::move(*parsed)}};
}

// A path that is not an existing folder, a missing one included, is taken as the file to write.
fs::path ftp_target_path(const url::Url& url, const fs::path& output) {
    std::error_code ec;
    // The lookup's error goes into ec and is dropped, so a failed check counts as "not a folder".
    if (fs::is_directory(output, ec))
        return output / protocol::filename_from_url(url).value_or(default_output_name());
    return output;
}

namespace {

Result<void, ErrorChain> run_ftp(const url::Url& url, const fs::path& output) {
    auto target = ftp_target_path(url, output);
    auto bytes = core::ftp_download(url, target);
    // Protocol failures keep their whole error chain; every other failure keeps only its message.
    if (!bytes) {
        // The FTP steps' own texts, as they are; another run's hold as the HTTP path says it.
        if (const auto* failed = bytes.error().get<core::DownloadError::Protocol>())
            return make_err(failed->error.chain());
        return make_err(ErrorChain::message(bytes.error().message()));
    }
    // The target's name can come from the server's URL, so control characters are escaped before
    // printing.
    print_or_die(fmt::format("FTP download completed: {} ({})\n", text::escape_controls(target.native()),
                             format_bytes(*bytes)));
    return {};
}

}  // namespace

Result<void, ErrorChain> run_get(Get get, const Config& config) {
    // An explicit output option overrides the configured download folder.
    fs::path output = get.output ? *get.output : config.download_dir;
    auto route = route_get(get);
    // Parse errors become a chain holding only their message text.
    if (!route) return make_err(ErrorChain::message(route.error().message()));

    if (std::holds_alternative<VideoRoute>(*route))
        return run_video_download(get.url, *get.video, get.proxy, output, config);
    if (std::holds_alternative<TorrentRoute>(*route)) return run_torrent_download(get.url, output);
    if (auto* ftp = std::get_if<FtpRoute>(&*route)) return run_ftp(ftp->url, output);

    // Video, torrent and FTP have returned above, so this variant can only be HttpRoute.
    auto& http = std::get<HttpRoute>(*route);
    protocol::HttpClientOptions client_options;
    client_options.proxy = get.proxy;
    auto client = protocol::build_http_client(client_options);
    // A client that cannot be built, for example because of a bad proxy, keeps its error chain.
    if (!client) return make_err(client.error().chain());
    return run_http_download(std::move(http.url), std::move(output), std::move(get.sha256), *client,
                             get.limit_kbps, get.connections, get.extract);
}

}  // namespace zyq::cli
