/*
 * These tests drive RateLimiter through an injected time source: a clock that moves only when a
 * test moves it, and a sleep that is recorded rather than taken. Bytes are taken from a balance
 * that starts at one second of rate. A negative balance is slept off at debt divided by rate and
 * carried on to the next caller. The last test checks duration_debug's text for
 * backoff_for_attempt.
 */
#include "backoff.hpp"
#include "rate_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using zyq::core::RateLimiter;

namespace {

// A clock that moves only when told, and records the sleeps asked of it.
struct FakeTime {
    RateLimiter::Clock::time_point now{std::chrono::seconds(1000)};
    std::vector<RateLimiter::Clock::duration> sleeps;

    RateLimiter::TimeSource source() {
        // The sleep ignores its token and never advances now, so each test adds the slept time
        // itself.
        return {[this] { return now; },
                [this](RateLimiter::Clock::duration d, const zyq::CancellationToken*) { sleeps.push_back(d); }};
    }
};

double secs(RateLimiter::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

TEST(RateLimiter, DebtIsSleptOffAndCarriedToTheNextCaller) {
    FakeTime t;
    RateLimiter limiter(1000, t.source());
    EXPECT_DOUBLE_EQ(limiter.tokens(), 1000);

    // 1000 - 1500 leaves -500, and 500 bytes at 1000 per second is a 0.5 s sleep.
    limiter.throttle(1500);
    EXPECT_DOUBLE_EQ(limiter.tokens(), -500);
    ASSERT_EQ(t.sleeps.size(), 1u);
    EXPECT_DOUBLE_EQ(secs(t.sleeps[0]), 0.5);

    // At the end of that sleep 500 tokens come back, the next 1000 bytes leave a debt of 1000.
    t.now += 500ms;
    // 500 ms brings back 500 tokens, so the balance is 0; taking 1000 leaves -1000, which is slept
    // off in 1.0 s.
    limiter.throttle(1000);
    EXPECT_DOUBLE_EQ(limiter.tokens(), -1000);
    ASSERT_EQ(t.sleeps.size(), 2u);
    EXPECT_DOUBLE_EQ(secs(t.sleeps[1]), 1.0);
}

TEST(RateLimiter, RefillIsCappedAtOneSecondOfRate) {
    FakeTime t;
    RateLimiter limiter(1000, t.source());
    limiter.throttle(1000);
    EXPECT_TRUE(t.sleeps.empty());
    // Ten seconds would bring back 10000 tokens, but the refill stops at 1000, so taking 1 leaves
    // 999 with no sleep.
    t.now += 10s;
    limiter.throttle(1);
    EXPECT_DOUBLE_EQ(limiter.tokens(), 999);
    EXPECT_TRUE(t.sleeps.empty());
}

TEST(RateLimiter, TwoCallersAtTheSameInstantShareTheDebt) {
    FakeTime t;
    RateLimiter limiter(1000, t.source());
    limiter.throttle(1500);
    // The second caller starts from -500, so it ends at -2000 and sleeps 2.0 s.
    limiter.throttle(1500);
    ASSERT_EQ(t.sleeps.size(), 2u);
    EXPECT_DOUBLE_EQ(secs(t.sleeps[0]), 0.5);
    EXPECT_DOUBLE_EQ(secs(t.sleeps[1]), 2.0);
    EXPECT_DOUBLE_EQ(limiter.tokens(), -2000);
}

TEST(RateLimiter, ClockReadingEarlierThanLastRefillAddsNothing) {
    FakeTime t;
    RateLimiter limiter(1000, t.source());
    limiter.throttle(600);
    t.now -= 5s;
    // With the clock moved back nothing is refilled: 400 - 600 = -200.
    limiter.throttle(600);
    EXPECT_DOUBLE_EQ(limiter.tokens(), -200);
}

TEST(RateLimiter, CancellationCutsALongSleepShort) {
    // This limiter uses the real clock and sleep, so the token must end the wait.
    RateLimiter limiter(1);  // one byte per second: 10000 bytes would sleep for hours
    zyq::CancellationToken token;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(50ms);
        token.cancel();
    });
    limiter.throttle(10001, &token);  // returns only because of the token
    EXPECT_TRUE(token.is_cancelled());
}

TEST(Backoff, DebugTextOfTheBackOff) {
    struct Case {
        std::uint32_t attempt;
        const char* text;
    };
    for (const Case& c : {Case{1, "100ms"}, Case{2, "200ms"}, Case{5, "500ms"}, Case{10, "1s"}, Case{11, "1.1s"},
                          Case{25, "2.5s"}, Case{0, "0ns"}}) {
        EXPECT_EQ(zyq::core::duration_debug(zyq::core::backoff_for_attempt(c.attempt)), c.text) << c.attempt;
    }
    EXPECT_EQ(zyq::core::duration_debug(1500ns), "1.5\xC2\xB5s");
    EXPECT_EQ(zyq::core::duration_debug(1234567ns), "1.234567ms");
}
