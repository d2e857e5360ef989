// The watch loop's schedule on a clock of the test's own.
#include <gtest/gtest.h>

#include <vector>

#include "zyq/tray/tray.hpp"

namespace zyq::tray {
namespace {

using namespace std::chrono_literals;

// Runs the loop on a fake clock: each exchange takes `exchange_time(n)` for the n-th one, and
// Ctrl-C comes once `exchanges` have run. Returns the fake times at which exchanges started,
// counted from the loop's start.
std::vector<Clock::duration> schedule(int exchanges, std::function<Clock::duration(int)> exchange_time) {
    const Clock::time_point start{};  // the loop's start on the fake clock
    Clock::time_point now = start;
    std::vector<Clock::duration> started;
    run_watch({
        [&] { return now; },
        [&](Clock::time_point tick) {
            if (static_cast<int>(started.size()) == exchanges) return true;
            if (now < tick) now = tick;  // waited for the tick
            return false;
        },
        [&] {
            started.push_back(now - start);
            now += exchange_time(static_cast<int>(started.size()));
        },
    });
    return started;
}

TEST(WatchSchedule, FirstTickAtOnceThenEveryTwoSeconds) {
    auto times = schedule(4, [](int) { return 10ms; });
    EXPECT_EQ(times, (std::vector<Clock::duration>{0s, 2s, 4s, 6s}));
}

TEST(WatchSchedule, SlowExchangeIsFollowedByTheOverdueTicksThenTheOldSchedule) {
    // The first exchange takes 5 s: the ticks of 2 s and 4 s are overdue and run back to back,
    // then the schedule set at the start holds again (6 s, 8 s), without a shift.
    auto times = schedule(5, [](int n) { return n == 1 ? Clock::duration(5s) : Clock::duration(100ms); });
    EXPECT_EQ(times, (std::vector<Clock::duration>{0s, 5s, 5s + 100ms, 6s, 8s}));
}

}  // namespace
}  // namespace zyq::tray
