#include <random>
#include <string>

#include "zyq/tray/tray.hpp"
#include "zyq/common/log.hpp"
#include "zyq/ipc/client.hpp"
#include "zyq/platform/ctrl_c.hpp"

namespace zyq::tray {

namespace {

constexpr std::string_view kTarget = "zyq_tray";

// Whether the Ctrl-C listener is looked at before a tick that is already due.
bool listener_first() {
    static std::minstd_rand coin{std::random_device{}()};
    return (coin() & 1) != 0;
}

// A Ctrl-C listener exists only here, while waiting for the next tick: during an exchange a
// Ctrl-C keeps its default action and ends the process.
bool wait_for_tick_or_ctrl_c(Clock::time_point tick) {
    platform::CtrlCWatcher listener;
    const bool due = Clock::now() >= tick;
    if (due && !listener_first()) return false;
    if (listener.failed()) return true;
    return listener.wait_until(tick);
}

}  // namespace

void status_tick() {
    auto r = ipc::send_request(ipc::DefaultPipe{}, ipc::Status{});
    if (!r.ok()) return;  // failures and other answers are silent
    if (const auto* s = std::get_if<ipc::AppStatus>(&*r)) {
        log::debug(kTarget, "ZYQ status",
                   {{"active", std::to_string(s->active)},
                    {"queued", std::to_string(s->queued)},
                    {"total_speed_bps", std::to_string(s->total_speed_bps)}});
    }
}

void run_watch(const WatchSteps& steps) {
    log::info(kTarget, "ZYQ Tray monitor watching IPC endpoint...");
    // Each deadline is the previous one plus the interval, however late it was served: overdue
    // ticks run back to back until the loop is on its schedule again.
    auto tick = steps.now();
    for (;;) {
        if (steps.wait_for_tick_or_ctrl_c(tick)) {
            log::info(kTarget, "ZYQ Tray exiting.");
            return;
        }
        tick += WATCH_INTERVAL;
        steps.exchange();
    }
}

void watch_loop() { run_watch({&Clock::now, &wait_for_tick_or_ctrl_c, &status_tick}); }

}  // namespace zyq::tray
