#include "zyq/torrent/torrent.hpp"

#include "zyq/common/text.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/platform/io_error.hpp"
#include "zyq/protocol/fetch.hpp"
#include "zyq/protocol/http_client.hpp"
#include "zyq/url/url.hpp"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <fmt/format.h>

#include <exception>
#include <system_error>

namespace lt = libtorrent;

namespace zyq::torrent {

bool is_magnet(std::string_view text) {
    return text::trim_start(text).starts_with("magnet:?") && text.find("xt=urn:btih:") != std::string_view::npos;
}

bool is_torrent_url(std::string_view text) {
    constexpr std::string_view suffix = ".torrent";
    return text.size() >= suffix.size() && text::ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

std::string TorrentError::message() const {
    if (auto* e = get<InvalidSource>()) return fmt::format("invalid magnet or torrent source: {}", e->text);
    return fmt::format("torrent session error: {}", std::get<Session>(variant()).engine.text());
}

ErrorChain TorrentError::chain() const {
    if (auto* e = get<Session>()) return e->engine.wrapped_by(message());
    return ErrorChain(message());
}

TorrentSession::TorrentSession(std::unique_ptr<lt::session> engine, std::filesystem::path download_dir)
    : engine_(std::move(engine)), download_dir_(std::move(download_dir)) {}

// lt::session's destructor stops the engine and waits for its disk writes.
TorrentSession::~TorrentSession() = default;

TorrentHandle::TorrentHandle(TorrentSessionPtr session, const lt::torrent_handle& handle)
    : session_(std::move(session)), handle_(std::make_unique<lt::torrent_handle>(handle)) {}

TorrentHandle::~TorrentHandle() = default;

TorrentStats TorrentHandle::stats() const {
    TorrentStats stats;
    lt::torrent_status st;
    try {
        st = handle_->status();
    } catch (const std::exception& e) {
        stats.error = e.what();
        return stats;
    }
    if (st.errc) stats.error = st.errc.message();
    stats.bytes_done = static_cast<std::uint64_t>(std::max<std::int64_t>(st.total_wanted_done, 0));
    stats.total_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(st.total_wanted, 0));
    stats.finished = st.is_finished;
    return stats;
}

namespace {

ErrorChain engine_error(const lt::error_code& ec) { return ErrorChain(ec.message()); }

ErrorChain exception_error(const std::exception& e) {
    if (auto* se = dynamic_cast<const std::system_error*>(&e)) return ErrorChain(se->code().message());
    return ErrorChain(e.what());
}

Result<TorrentSessionPtr, TorrentError> start_with(const TorrentOptions& options, lt::settings_pack settings) {
    try {
        lt::session_params params(std::move(settings));
        auto engine = std::make_unique<lt::session>(std::move(params));
        return std::make_shared<TorrentSession>(std::move(engine), options.output_dir);
    } catch (const std::exception& e) {
        return make_err(TorrentError::session(exception_error(e)));
    }
}

ErrorChain too_large_error() {
    return ErrorChain(fmt::format("torrent file is larger than {} bytes", kMaxTorrentFileBytes));
}

// Fetches a ".torrent" file over http or https, refusing bodies above the size cap.
Result<std::string, ErrorChain> fetch_torrent_file(const url::Url& url) {
    auto client = protocol::build_http_client(protocol::HttpClientOptions{});
    if (!client) return make_err(client.error().chain());

    std::string body;
    bool too_large = false;
    protocol::HttpHandlers handlers;
    handlers.on_body = [&](std::span<const char> piece) {
        if (body.size() + piece.size() > kMaxTorrentFileBytes) {
            too_large = true;
            return false;
        }
        body.append(piece.data(), piece.size());
        return true;
    };
    auto outcome = protocol::fetch_stream(**client, url, handlers);
    if (!outcome) return make_err(outcome.error().chain());
    if (too_large) return make_err(too_large_error());
    return body;
}

// Reads a local ".torrent" file, refusing files above the size cap.
Result<std::string, ErrorChain> read_torrent_file(const std::string& path) {
    auto body = platform::read_file(path, kMaxTorrentFileBytes);
    if (!body) {
        if (body.error().kind() == platform::IoErrorKind::FileTooLarge) return make_err(too_large_error());
        return make_err(ErrorChain(platform::IoError(body.error()).at(path).message()));
    }
    return std::move(*body);
}

// Builds the engine's add request from a magnet link, an http(s) URL or a local path.
Result<lt::add_torrent_params, ErrorChain> params_for(std::string_view source) {
    lt::error_code ec;
    if (source.starts_with("magnet:")) {
        lt::add_torrent_params params = lt::parse_magnet_uri(lt::string_view(source.data(), source.size()), ec);
        if (ec) return make_err(engine_error(ec));
        return params;
    }

    auto url = url::Url::parse(source);
    auto body = url && (url->scheme() == "http" || url->scheme() == "https") ? fetch_torrent_file(*url)
                                                                             : read_torrent_file(std::string(source));
    if (!body) return make_err(std::move(body).error());
    auto info = std::make_shared<lt::torrent_info>(
        lt::span<const char>(body->data(), static_cast<long>(body->size())), ec, lt::from_span);
    if (ec) return make_err(engine_error(ec));
    lt::add_torrent_params params;
    params.ti = std::move(info);
    return params;
}

}  // namespace

Result<TorrentSessionPtr, TorrentError> start_torrent_session(const TorrentOptions& options) {
    return start_with(options, lt::settings_pack());
}

Result<TorrentSessionPtr, TorrentError> start_torrent_session(const TorrentOptions& options,
                                                              const lt::settings_pack& overrides) {
    return start_with(options, overrides);
}

Result<TorrentHandlePtr, TorrentError> add_torrent_source(const TorrentSessionPtr& session, std::string_view source) {
    std::string_view trimmed = text::trim(source);
    if (trimmed.empty()) return make_err(TorrentError::invalid_source(std::string(kEmptySource)));

    auto params = params_for(trimmed);
    if (!params) return make_err(TorrentError::session(std::move(params).error()));
    params->save_path = session->download_dir().string();

    lt::error_code ec;
    lt::torrent_handle handle;
    try {
        handle = session->engine().add_torrent(std::move(*params), ec);
    } catch (const std::exception& e) {
        return make_err(TorrentError::session(exception_error(e)));
    }
    if (ec) return make_err(TorrentError::session(engine_error(ec)));
    if (!handle.is_valid()) return make_err(TorrentError::invalid_source(std::string(kListOnly)));
    return std::make_shared<TorrentHandle>(session, handle);
}

}  // namespace zyq::torrent
