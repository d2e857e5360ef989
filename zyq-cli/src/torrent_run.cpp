/*
 * Runs a BitTorrent download from a magnet link or a torrent URL into the output folder. It polls
 * the torrent's stats every half second and rewrites one progress line until the torrent finishes
 * or reports an error. Session and source failures keep their error chains, while an error
 * reported in the stats ends with the engine's text alone.
 */
#include "zyq/cli/torrent_run.hpp"

#include "zyq/cli/commands.hpp"
#include "zyq/cli/progress.hpp"
#include "zyq/torrent/torrent.hpp"
#include "zyq/common/program.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace zyq::cli {

Result<void, ErrorChain> run_torrent_download(const std::string& url, const std::filesystem::path& output) {
    print_or_die("Starting BitTorrent download...\n");

    auto session = torrent::start_torrent_session(torrent::TorrentOptions{output});
    if (!session) return make_err(session.error().chain());
    auto added = torrent::add_torrent_source(*session, url);
    if (!added) return make_err(added.error().chain());

    // Declared after the session so that the handle is released first.
    torrent::TorrentHandlePtr handle = std::move(added).value();
    // There is no timeout: the loop ends only when the torrent finishes or reports an error.
    for (;;) {
        torrent::TorrentStats stats = handle->stats();
        if (stats.error) return make_err(ErrorChain::message(*stats.error));
        std::string line =
            fmt::format("\rTorrent: {} / {}   ", format_bytes(stats.bytes_done), format_bytes(stats.total_bytes));
        // The line is printed before the finished check, so the last line shows the full size
        // before "Torrent completed.".
        print_or_die(line);
        if (stats.finished) {
            print_or_die("\nTorrent completed.\n");
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

}  // namespace zyq::cli
