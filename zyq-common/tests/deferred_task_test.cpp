/*
 * Checks DeferredTask, a task bound to a due time. Before it is due, the owner may run the task on
 * its own thread with run_or_wait_until or drop it with cancel_or_wait. Once due, it starts on
 * another thread, and the owner can only wait for it to end. Tasks due at kFarAway leave acting to
 * the owner; tasks due now leave it to the timer.
 */
#include "zyq/common/deferred_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

using zyq::DeferredTask;
using Clock = DeferredTask::Clock;
using namespace std::chrono_literals;

namespace {
// An hour ahead, taken once at static initialization, so these tasks never fall due during a test.
const auto kFarAway = Clock::now() + std::chrono::hours(1);
}

TEST(DeferredTask, AnOwnerDoneBeforeTheDueTimeRunsTheTaskItselfOrDropsIt) {
    std::thread::id ran_on;
    int runs = 0;
    {
        DeferredTask task(kFarAway, [&] {
            ran_on = std::this_thread::get_id();
            ++runs;
        });
        // Before the due time the call runs the task on the calling thread and returns true; a
        // second call finds it taken and returns true without running it.
        EXPECT_TRUE(task.run_or_wait_until(Clock::now()));
        EXPECT_EQ(ran_on, std::this_thread::get_id());
        // Taken once: neither a second call nor the timer runs it again.
        EXPECT_TRUE(task.run_or_wait_until(Clock::now()));
    }
    EXPECT_EQ(runs, 1);

    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    {
        DeferredTask dropped(kFarAway, [held = std::move(held), &runs] { ++runs; });
        // Dropping the task releases its lambda at once, and with it the captured shared_ptr.
        dropped.cancel_or_wait();
        EXPECT_TRUE(watch.expired()) << "a dropped task's captures are released at once";
    }
    { DeferredTask never(kFarAway, [&runs] { ++runs; }); }
    EXPECT_EQ(runs, 1);
}

TEST(DeferredTask, ADueTaskStartsOnAThreadOfItsOwnAndIsWaitedFor) {
    std::promise<std::thread::id> started;
    auto started_on = started.get_future();
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> ended{false};
    DeferredTask task(Clock::now(), [&] {
        started.set_value(std::this_thread::get_id());
        released.wait();
        ended = true;
    });
    ASSERT_EQ(started_on.wait_for(30s), std::future_status::ready);
    EXPECT_NE(started_on.get(), std::this_thread::get_id());

    // A started task is not run a second time: the owner can only wait, here in vain.
    EXPECT_FALSE(task.run_or_wait_until(Clock::now() + 10ms));
    EXPECT_FALSE(ended);
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        release.set_value();
    });
    task.cancel_or_wait();
    EXPECT_TRUE(ended) << "cancel_or_wait returned before the started task had ended";
    releaser.join();
}

TEST(DeferredTask, ATaskDueBeforeTheOneTheTimerWaitsForIsNotHeldUpByIt) {
    // late keeps a far due time pending; soon, due now, must still run first.
    DeferredTask late(kFarAway, [] {});
    std::promise<void> ran;
    auto done = ran.get_future();
    DeferredTask soon(Clock::now(), [&] { ran.set_value(); });
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    late.cancel_or_wait();
}

TEST(DeferredTask, AStartedTaskOutlivesItsDroppedOwner) {
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    std::promise<void> started;
    auto begun = started.get_future();
    {
        // finished is captured by shared_ptr, so its promise outlives the owner while the task
        // sleeps.
        DeferredTask task(Clock::now(), [finished, &started] {
            started.set_value();
            std::this_thread::sleep_for(20ms);
            finished->set_value();
        });
        ASSERT_EQ(begun.wait_for(30s), std::future_status::ready);
    }
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
}
