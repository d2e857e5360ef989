#include "zyq/cli/torrent_run.hpp"

#include "zyq/cli/progress.hpp"
#include "zyq/torrent/torrent.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace zyq::cli {

Result<void, ErrorChain> run_torrent_download(const std::string& url, const std::filesystem::path& output) {
    std::fputs("Starting BitTorrent download...\n", stdout);
    std::fflush(stdout);

    auto session = torrent::start_torrent_session(torrent::TorrentOptions{output});
    if (!session) return make_err(session.error().chain());
    auto added = torrent::add_torrent_source(*session, url);
    if (!added) return make_err(added.error().chain());

    // Declared after the session so that the handle is released first.
    torrent::TorrentHandlePtr handle = std::move(added).value();
    for (;;) {
        torrent::TorrentStats stats = handle->stats();
        if (stats.error) return make_err(ErrorChain::message(*stats.error));
        std::string line =
            fmt::format("\rTorrent: {} / {}   ", format_bytes(stats.bytes_done), format_bytes(stats.total_bytes));
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        if (stats.finished) {
            std::fputs("\nTorrent completed.\n", stdout);
            std::fflush(stdout);
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

}  // namespace zyq::cli
