/*
 * Carries out the one-shot console commands against the desktop application's default pipe.
 * status_command sends one Status request and prints the AppStatus answer as a single line.
 * pause_all_command and resume_all_command first fetch the download list, then send one Pause or
 * Resume per picked id, one after another, without reading the replies. A failed exchange is
 * reported on stderr as "not running", and any other kind of answer is printed in its debug form.
 */
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "zyq/tray/tray.hpp"
#include "zyq/common/program.hpp"
#include "zyq/ipc/client.hpp"

namespace zyq::tray {

namespace {

using namespace zyq::ipc;

void report_not_running(const IpcError& error) {
    const std::string line = "ZYQ is not running: " + error.message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void report_unexpected(const IpcResponse& response) { print_or_die("Response: " + debug_text(response) + "\n"); }

// Sends `make(id)` for every listed download that `wanted` picks, one exchange after another;
// their results are not looked at. False when the list could not be had (already reported).
template <class Wanted, class Make>
bool for_each_listed(Wanted wanted, Make make) {
    // The list is fetched once, so downloads added after it receive no request.
    auto listed = send_request(DefaultPipe{}, List{});
    if (!listed) {
        report_not_running(listed.error());
        return false;
    }
    const auto* downloads = std::get_if<Downloads>(&*listed);
    if (!downloads) {
        report_unexpected(*listed);
        return false;
    }
    for (const auto& d : downloads->items) {
        // A failed request for one id does not stop the loop, and the closing message is printed
        // all the same.
        if (wanted(d)) (void)send_request(DefaultPipe{}, make(d.id));
    }
    return true;
}

}  // namespace

void status_command() {
    auto r = send_request(DefaultPipe{}, Status{});
    if (!r) return report_not_running(r.error());
    if (const auto* s = std::get_if<AppStatus>(&*r)) {
        print_or_die(fmt::format("ZYQ v{} | active: {} | queued: {} | speed: {} B/s\n", s->version, s->active,
                                 s->queued, s->total_speed_bps));
    } else {
        report_unexpected(*r);
    }
}

void pause_all_command() {
    // Every listed download, whatever its status.
    if (for_each_listed([](const DownloadSummary&) { return true; },
                        [](const std::string& id) { return IpcRequest(Pause{id}); }))
        print_or_die("Sent pause to all downloads.\n");
}

void resume_all_command() {
    // Only downloads whose status text is exactly "Paused" are resumed.
    if (for_each_listed([](const DownloadSummary& d) { return d.status == "Paused"; },
                        [](const std::string& id) { return IpcRequest(Resume{id}); }))
        print_or_die("Sent resume to paused downloads.\n");
}

}  // namespace zyq::tray
