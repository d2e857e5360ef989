// The budget that all exchanges of a process share for the application's answers: who gets room,
// who waits for it, and who is refused.
#include "zyq/ipc/response_budget.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace zyq::ipc {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kBudget = 1000;

// One share's async_grow, spawned on `ioc`; `result` is set when it ends.
struct Ask {
    std::unique_ptr<BudgetShare> share;
    std::optional<std::size_t> result;
    CancellationToken cancel;
};

asio::awaitable<void> grow_into(Ask* ask, std::size_t least, std::size_t most) {
    ask->result = co_await ask->share->async_grow(least, most, ask->cancel);
}

class Budget : public ::testing::Test {
protected:
    std::shared_ptr<ResponseBudget> budget = std::make_shared<ResponseBudget>(kBudget);
    asio::io_context ioc;
    std::vector<std::unique_ptr<Ask>> asks;

    // A new share that asks for `least` (up to `most`) at once, in the order of the calls.
    Ask& ask(std::size_t least, std::size_t most) {
        auto a = std::make_unique<Ask>();
        a->share = std::make_unique<BudgetShare>(budget);
        asks.push_back(std::move(a));
        return again(*asks.back(), least, most);
    }
    // The same share asks for more.
    Ask& again(Ask& a, std::size_t least, std::size_t most) {
        a.result.reset();
        asio::co_spawn(ioc, grow_into(&a, least, most), asio::detached);
        settle();
        return a;
    }
    void settle() {
        ioc.restart();
        ioc.poll();
    }
};

TEST_F(Budget, WhatCanNeverFitIsRefusedAtOnceAndTheWholeBudgetFitsWhenNothingElseIsHeld) {
    Ask& over = ask(kBudget + 1, kBudget + 1);
    EXPECT_EQ(over.result, 0u);
    Ask& other = ask(10, 10);
    ASSERT_EQ(other.result, 10u);
    // More than the whole budget in all, with what the share already holds, is refused at once
    // even while another share holds room.
    Ask& grows = ask(100, 100);
    ASSERT_EQ(grows.result, 100u);
    again(grows, kBudget + 1, kBudget + 1);
    EXPECT_EQ(grows.result, 0u);
    EXPECT_EQ(budget->waiting(), 0u);

    // The whole budget waits for the others and is then granted.
    Ask& whole = ask(kBudget, kBudget);
    EXPECT_FALSE(whole.result);
    other.share->release();
    grows.share->release();
    settle();
    EXPECT_EQ(whole.result, kBudget);
}

TEST_F(Budget, ASharePastWhatIsLeftWaitsAndNewcomersQueueBehindIt) {
    Ask& holder = ask(600, 600);
    ASSERT_EQ(holder.result, 600u);
    Ask& big = ask(500, 800);      // 400 left: waits
    Ask& small = ask(100, 100);    // fits, but the older share waits first
    settle();
    EXPECT_FALSE(big.result);
    EXPECT_FALSE(small.result);
    EXPECT_EQ(BudgetShare(budget).grow(1, 1), 0u) << "a share that does not wait takes nothing either";
    EXPECT_EQ(budget->waiting(), 2u);

    holder.share->release();
    settle();
    EXPECT_EQ(big.result, 800u) << "as much as asked for, up to `most`";
    EXPECT_EQ(small.result, 100u);
    EXPECT_EQ(budget->waiting(), 0u);
}

// Every share that holds room waits for more: none would ever give any back. The youngest is
// refused, one at a time, each once it has given its bytes back, until the oldest goes on.
TEST_F(Budget, WhenEveryHolderWaitsTheYoungestIsRefusedUntilTheOldestGoesOn) {
    Ask& first = ask(250, 250);
    Ask& second = ask(250, 250);
    Ask& third = ask(250, 250);
    Ask& fourth = ask(250, 250);
    for (Ask* a : {&first, &second, &third, &fourth}) ASSERT_EQ(a->result, 250u);

    again(second, 400, 400);
    again(fourth, 400, 400);
    EXPECT_FALSE(second.result);
    EXPECT_FALSE(fourth.result);  // the first and third do not wait: they give back in time
    again(first, 900, 900);
    EXPECT_FALSE(first.result);
    again(third, 300, 300);
    // Now all four wait: the youngest (fourth) is refused; the others wait for its bytes.
    EXPECT_EQ(fourth.result, 0u);
    EXPECT_FALSE(first.result);
    EXPECT_FALSE(second.result);
    EXPECT_FALSE(third.result);
    fourth.share->release();
    settle();
    // 250 back: the first still needs 650 more; the third goes next.
    EXPECT_EQ(third.result, 0u);
    EXPECT_FALSE(first.result);
    third.share->release();
    settle();
    EXPECT_EQ(second.result, 0u);
    second.share->release();
    settle();
    EXPECT_EQ(first.result, 900u);
}

TEST_F(Budget, ACancelledWaitEndsWithNothingAndTheNextGoesOn) {
    Ask& holder = ask(900, 900);
    ASSERT_EQ(holder.result, 900u);
    Ask& waits = ask(500, 500);
    Ask& behind = ask(50, 50);
    EXPECT_FALSE(waits.result);
    EXPECT_FALSE(behind.result);
    waits.cancel.cancel();
    settle();
    EXPECT_EQ(waits.result, 0u);
    EXPECT_EQ(behind.result, 50u);
    Ask cancelled_before;
    cancelled_before.share = std::make_unique<BudgetShare>(budget);
    cancelled_before.cancel.cancel();
    again(cancelled_before, 1, 1);
    EXPECT_EQ(cancelled_before.result, 0u);
    EXPECT_EQ(budget->waiting(), 0u);
}

}  // namespace
}  // namespace zyq::ipc
