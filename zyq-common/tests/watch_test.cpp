#include "zyq/common/cancellation.hpp"
#include "zyq/common/watch.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Watch, SlowReceiverSeesOnlyTheLatestValue) {
    auto [tx, rx] = zyq::watch_channel(0);
    tx.send(1);
    tx.send(2);
    tx.send(3);
    ASSERT_TRUE(rx.changed());
    EXPECT_EQ(rx.borrow_and_update(), 3);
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
    EXPECT_FALSE(rx.changed());
}

TEST(Cancellation, WaitForWakesAtOnceOnCancel) {
    zyq::CancellationToken token;
    auto copy = token;
    std::thread t([&] { copy.cancel(); });
    EXPECT_TRUE(token.wait_for(std::chrono::hours(1)));
    t.join();
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_FALSE(zyq::CancellationToken().wait_for(std::chrono::milliseconds(1)));
}

}  // namespace
