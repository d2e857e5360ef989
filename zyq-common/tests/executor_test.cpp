// The executor: tasks run now on threads of their own, timed tasks that start by themselves only
// when their owners are not done by then, and what either holds is released once it has run.
#include "zyq/common/executor.hpp"

#include <gtest/gtest.h>

#include "zyq/test/wait.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace executor = zyq::executor;
using executor::Clock;
using zyq::test::eventually;
using namespace std::chrono_literals;

namespace {

const auto kFarAway = Clock::now() + std::chrono::hours(1);

// Tasks that each wait until the next one has begun: a task queued behind a busy thread would
// never begin, and the chain would end in a timeout.
struct Chain {
    explicit Chain(int n) : begun(n) {
        for (auto& b : begun) started.push_back(b.get_future().share());
    }
    std::vector<std::promise<void>> begun;
    std::vector<std::shared_future<void>> started;
    // The body of task i; true when the next one began.
    bool link(int i) {
        begun[static_cast<std::size_t>(i)].set_value();
        if (static_cast<std::size_t>(i + 1) == begun.size()) return true;
        return started[static_cast<std::size_t>(i + 1)].wait_for(30s) == std::future_status::ready;
    }
};

}  // namespace

TEST(Executor, TasksRunAtOnceOnThreadsOfTheirOwnEvenWhileOthersWait) {
    constexpr int kTasks = 4;
    auto chain = std::make_shared<Chain>(kTasks);
    std::vector<std::future<std::thread::id>> ran;
    for (int i = 0; i < kTasks; ++i) {
        auto result = std::make_shared<std::promise<std::thread::id>>();
        ran.push_back(result->get_future());
        executor::run([chain, i, result] {
            if (chain->link(i)) result->set_value(std::this_thread::get_id());
        });
    }
    for (auto& r : ran) {
        ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
        EXPECT_NE(r.get(), std::this_thread::get_id());
    }
}

TEST(Executor, WhatATaskHoldsIsReleasedOnceItHasRun) {
    for (int round = 0; round < 3; ++round) {  // later rounds run on a thread left idle
        auto held = std::make_shared<int>(round);
        std::weak_ptr<int> watch = held;
        std::promise<void> ran;
        auto done = ran.get_future();
        executor::run([held = std::move(held), &ran] { ran.set_value(); });
        ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
        ASSERT_TRUE(eventually([&] { return watch.expired(); })) << "round " << round;
    }
}

TEST(Executor, AnOwnerDoneBeforeTheDueTimeRunsTheTaskItselfOrDropsIt) {
    std::thread::id ran_on;
    int runs = 0;
    {
        auto task = executor::run_at(kFarAway, [&] {
            ran_on = std::this_thread::get_id();
            ++runs;
        });
        task.run_or_wait();
        EXPECT_EQ(ran_on, std::this_thread::get_id());
        // Taken once: neither a second call nor the pool runs it again.
        task.run_or_wait();
    }
    EXPECT_EQ(runs, 1);

    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    {
        auto dropped = executor::run_at(kFarAway, [held = std::move(held), &runs] { ++runs; });
        dropped.cancel_or_wait();
        EXPECT_TRUE(watch.expired()) << "a dropped task's captures are released at once";
    }
    { auto never = executor::run_at(kFarAway, [&runs] { ++runs; }); }
    EXPECT_EQ(runs, 1);
}

// A handle moved into another (a vector of them growing) holds no task: its calls do nothing, and
// the task is the new handle's alone, run or dropped once.
TEST(Executor, AMovedFromHandleIsInert) {
    for (const bool run : {true, false}) {
        int runs = 0;
        auto moved_from = executor::run_at(kFarAway, [&runs] { ++runs; });
        executor::Scheduled owner(std::move(moved_from));
        moved_from.run_or_wait();
        moved_from.cancel_or_wait();
        EXPECT_EQ(runs, 0) << "run " << run;
        if (run)
            owner.run_or_wait();
        else
            owner.cancel_or_wait();
        moved_from.run_or_wait();
        EXPECT_EQ(runs, run ? 1 : 0) << "run " << run;
    }
}

TEST(Executor, ADueTaskStartsOnAThreadOfItsOwnAndItsOwnerWaitsForIt) {
    for (const bool cancel : {false, true}) {
        std::promise<std::thread::id> started;
        auto started_on = started.get_future();
        std::promise<void> release;
        auto released = release.get_future().share();
        std::atomic<int> ended{0};
        auto task = executor::run_at(Clock::now(), [&] {
            started.set_value(std::this_thread::get_id());
            released.wait();
            ++ended;
        });
        ASSERT_EQ(started_on.wait_for(30s), std::future_status::ready);
        EXPECT_NE(started_on.get(), std::this_thread::get_id());
        std::thread releaser([&] {
            std::this_thread::sleep_for(50ms);
            release.set_value();
        });
        // A started task is not run a second time: the owner can only wait.
        if (cancel)
            task.cancel_or_wait();
        else
            task.run_or_wait();
        EXPECT_EQ(ended.load(), 1) << "the owner went on before the started task had ended; cancel " << cancel;
        releaser.join();
    }
}

TEST(Executor, ATaskDueBeforeTheOneThePoolWaitsForIsNotHeldUpByIt) {
    auto late = executor::run_at(kFarAway, [] {});
    std::promise<void> ran;
    auto done = ran.get_future();
    auto soon = executor::run_at(Clock::now(), [&] { ran.set_value(); });
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    late.cancel_or_wait();
}

TEST(Executor, TimedTasksDueTogetherEachGetAThreadWhileEveryOtherThreadIsBusy) {
    // Long tasks hold the pool's threads (the runners of a download), and timed tasks that come
    // due together each run for as long as the download (the printer, the state file's ticks).
    constexpr int kBusy = 3;
    std::promise<void> stop_busy;
    auto stopped = stop_busy.get_future().share();
    std::atomic<int> busy_started{0};
    for (int i = 0; i < kBusy; ++i)
        executor::run([stopped, &busy_started] {
            ++busy_started;
            stopped.wait();
        });
    ASSERT_TRUE(eventually([&] { return busy_started.load() == kBusy; }));

    constexpr int kTimed = 3;
    auto chain = std::make_shared<Chain>(kTimed);
    std::atomic<int> linked{0};
    std::vector<executor::Scheduled> timed;
    const auto due = Clock::now() + 10ms;
    for (int i = 0; i < kTimed; ++i)
        timed.push_back(executor::run_at(due, [chain, i, &linked] {
            if (chain->link(i)) ++linked;
        }));
    for (auto& s : chain->started) ASSERT_EQ(s.wait_for(60s), std::future_status::ready);
    for (auto& t : timed) t.cancel_or_wait();
    EXPECT_EQ(linked.load(), kTimed);
    stop_busy.set_value();
}

TEST(Executor, AStartedTaskOutlivesItsDroppedOwner) {
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    std::promise<void> started;
    auto begun = started.get_future();
    {
        auto task = executor::run_at(Clock::now(), [finished, &started] {
            started.set_value();
            std::this_thread::sleep_for(20ms);
            finished->set_value();
        });
        ASSERT_EQ(begun.wait_for(30s), std::future_status::ready);
    }
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
}
