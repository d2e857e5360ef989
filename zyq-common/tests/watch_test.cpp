/*
 * Checks the watch channel and CancellationToken. A receiver sees only the newest value, and sees
 * it once. A send with no receiver returns false, and a sender dropped after sending still lets
 * its last value be read. A cancelled token wakes waiters at once, runs each registered callback
 * once, and runs a late callback immediately on the registering thread. Resetting a callback
 * handle blocks until that callback has finished running.
 */
#include "zyq/common/cancellation.hpp"
#include "zyq/common/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(Watch, SlowReceiverSeesOnlyTheLatestValue) {
    auto [tx, rx] = zyq::watch_channel(0);
    tx.send(1);
    tx.send(2);
    tx.send(3);
    ASSERT_TRUE(rx.changed());
    EXPECT_EQ(rx.borrow_and_update(), 3);
    // Nothing was sent after 3 was read, so changed_for times out and returns nullopt.
    EXPECT_EQ(rx.changed_for(std::chrono::milliseconds(1)), std::nullopt);
}

TEST(Watch, SendWithoutReceiverIsDiscarded) {
    auto ch = zyq::watch_channel(0);
    auto tx = std::move(ch.first);
    { auto drop = std::move(ch.second); (void)drop; }
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_FALSE(tx.send(5));
}

TEST(Watch, DroppedSenderClosesTheChannel) {
    auto ch = zyq::watch_channel(0);
    auto rx = ch.second;
    std::thread t([tx = std::move(ch.first)]() mutable { tx.send(7); });
    t.join();
    // the sender died inside the thread after sending 7
    ASSERT_TRUE(rx.changed());
    EXPECT_EQ(rx.borrow_and_update(), 7);
    // The 7 has been seen and the sender is gone, so changed returns false instead of waiting.
    EXPECT_FALSE(rx.changed());
}

TEST(Cancellation, WaitForWakesAtOnceOnCancel) {
    zyq::CancellationToken token;
    auto copy = token;
    std::thread t([&] { copy.cancel(); });
    EXPECT_TRUE(token.wait_for(std::chrono::hours(1)));
    t.join();
    EXPECT_TRUE(token.is_cancelled());
    // A fresh token is never cancelled, so wait_for returns false after its 1 ms timeout.
    EXPECT_FALSE(zyq::CancellationToken().wait_for(std::chrono::milliseconds(1)));
}

TEST(Cancellation, CallbacksRunOnceAndNotAfterReset) {
    zyq::CancellationToken token;
    int runs = 0;
    {
        auto kept = token.on_cancel([&] { runs += 1; });
        auto dropped = token.on_cancel([&] { runs += 10; });
        // Resetting this handle before the cancel unregisters its callback, so runs ends at 1, not
        // 11.
        dropped.reset();
        token.cancel();
        token.cancel();  // a second cancel runs nothing again
    }
    EXPECT_EQ(runs, 1);
    // Registered on a cancelled token: runs at once, on this thread.
    auto late = token.on_cancel([&] { runs += 100; });
    EXPECT_EQ(runs, 101);
}

TEST(Cancellation, ResetWaitsForARunningCallback) {
    zyq::CancellationToken token;
    std::atomic<bool> finished{false};
    std::thread t([&] {
        auto cb = token.on_cancel([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = true;
        });
        token.wait();
        cb.reset();
        // After reset the callback is over: the state it touches may go.
        EXPECT_TRUE(finished.load());
    });
    // Gives the thread time to register its callback before cancel. The callback sleeps 50 ms, and
    // the thread's reset must wait for it to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    token.cancel();
    t.join();
}

}  // namespace
