#include "zyq/cli/http_run.hpp"

#include "zyq/archive/archive.hpp"
#include "zyq/cli/commands.hpp"
#include "zyq/cli/progress.hpp"
#include "zyq/common/text.hpp"
#include "zyq/core/download.hpp"
#include "zyq/common/program.hpp"
#include "zyq/common/executor.hpp"
#include "zyq/platform/ctrl_c.hpp"
#include "zyq/platform/paths.hpp"

#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <memory>

#include <fmt/format.h>

namespace zyq::cli {

namespace fs = std::filesystem;

core::DownloadOptions http_download_options(url::Url url, fs::path output, std::optional<std::string> sha256,
                                            std::uint64_t limit_kbps, std::uint32_t connections) {
    core::DownloadOptions options;
    options.url = std::move(url);
    options.output = std::move(output);
    options.connections = connections;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    options.speed_limit = limit_kbps > max / 1024 ? max : limit_kbps * 1024;
    if (sha256) options.checksum = core::ChecksumSpec{core::ChecksumAlgorithm::Sha256, std::move(*sha256)};
    return options;
}

fs::path extraction_destination(const fs::path& path) {
    auto name = platform::path_last_component(path);
    if (!name) return path;
    auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0 || *name == "..") return path;
    return path.parent_path() / name->substr(0, dot);
}

std::string completion_line(const core::DownloadResult& result) {
    double secs = std::chrono::duration<double>(result.elapsed).count();
    char elapsed[64];
    // printf rounds the exact binary value, which is the rounding these texts use.
    std::snprintf(elapsed, sizeof elapsed, "%.2f", secs);
    // The name in the path may come from the server.
    return fmt::format("Completed: {} ({} in {}s, avg {}, {} connections)",
                       text::escape_controls(result.path.native()), format_bytes(result.bytes), elapsed,
                       format_speed(result.avg_speed_bps), result.connections);
}

namespace {

// Unpacks the downloaded file when its name names an archive kind; silent otherwise.
Result<void, ErrorChain> extract_download(const fs::path& path) {
    auto name = platform::path_last_component(path);
    if (!name || !text::is_valid_utf8(*name)) return {};
    if (!archive::detect_archive_format(*name)) return {};
    auto dest = extraction_destination(path);
    auto entries = archive::extract_archive(path, dest);
    if (!entries) return make_err(entries.error().chain());
    print_or_die(fmt::format("Extracted {} files into {}\n", entries->size(), text::escape_controls(dest.native())));
    return {};
}

}  // namespace

Result<void, ErrorChain> run_http_download(url::Url url, fs::path output, std::optional<std::string> sha256,
                                           const protocol::HttpClientPtr& client, std::uint64_t limit_kbps,
                                           std::uint32_t connections, bool extract,
                                           std::set<fs::path>* written) {
    auto options = http_download_options(std::move(url), std::move(output), std::move(sha256), limit_kbps, connections);
    options.keep_paths = written;

    // Ctrl-C pauses the download while it runs. Once it has ended (extraction, the next link of
    // a batch) Ctrl-C has its default effect again, unless another download waits.
    CancellationToken cancel;
    std::optional<platform::CtrlCWatcher> ctrl_c(std::in_place, cancel);

    // The printer becomes a task of the executor only when the download is still running after
    // its first progress period; a download that ends sooner leaves it to this thread, which
    // shows what it would have shown of the last snapshot.
    auto [tx, rx] = watch_channel(core::DownloadProgress{});
    auto printer = executor::run_at(std::chrono::steady_clock::now() + core::kProgressPeriod,
                                    [rx = std::make_shared<core::ProgressReceiver>(std::move(rx))] {
                                        progress_task(std::move(*rx));
                                    });

    auto result = core::download_file(std::move(options), client, cancel, std::move(tx));
    ctrl_c.reset();

    // The engine has dropped the sender: the printer prints what is left and ends, before
    // anything else is printed.
    printer.run_or_wait();
    // The line feed that closes the progress line goes out whatever the engine returned; on
    // success in one write with the completion line.
    if (!result) {
        print_or_die("\n");
        return make_err(ErrorChain::message(result.error().message()));
    }
    if (written) written->insert(result->path);
    print_or_die("\n" + completion_line(*result) + "\n");
    if (extract) return extract_download(result->path);
    return {};
}

}  // namespace zyq::cli
