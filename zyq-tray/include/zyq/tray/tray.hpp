#pragma once
// zyq_tray: the commands of the console status monitor.
#include <chrono>
#include <functional>

namespace zyq::tray {

// Every request goes to the desktop application's default pipe.
void status_command();
void pause_all_command();
void resume_all_command();

// Reports the application's status every 2 s through the log until Ctrl-C.
void watch_loop();

// ---- the loop's parts, apart so that its schedule can be checked on a clock of a test's own

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds WATCH_INTERVAL{2};

struct WatchSteps {
    std::function<Clock::time_point()> now;
    // Waits until `tick` (false) or for Ctrl-C (true).
    std::function<bool(Clock::time_point tick)> wait_for_tick_or_ctrl_c;
    std::function<void()> exchange;  // one Status request
};

// One tick's exchange: a Status request whose AppStatus answer becomes the DEBUG event
// "ZYQ status" with active, queued and total_speed_bps; anything else is dropped silently.
void status_tick();

// The loop: start event, a tick at once and then every WATCH_INTERVAL, exit event on Ctrl-C.
void run_watch(const WatchSteps& steps);

}  // namespace zyq::tray
