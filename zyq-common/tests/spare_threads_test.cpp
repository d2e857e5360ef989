/*
 * Checks run_on_spare_thread. Each task must start at once on a thread other than the caller's,
 * even while every earlier task is still blocked. What a task captured must be freed once it has
 * run, in every round.
 */
#include "zyq/common/spare_threads.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

using zyq::run_on_spare_thread;

TEST(SpareThreads, TasksRunAtOnceOnThreadsOfTheirOwnEvenWhileOthersWait) {
    // Each task waits until the task started after it has begun: a task queued behind a busy
    // thread would never begin.
    constexpr int kTasks = 4;
    auto begun = std::make_shared<std::vector<std::promise<void>>>(kTasks);
    std::vector<std::future<std::thread::id>> ran;
    for (int i = 0; i < kTasks; ++i) {
        auto result = std::make_shared<std::promise<std::thread::id>>();
        ran.push_back(result->get_future());
        // Task i waits for task i+1 to begin, and the last task waits for nothing. With 4 tasks,
        // task 3 finishes first, which lets 2 finish, then 1, then 0.
        auto next = i + 1 < kTasks ? std::make_shared<std::future<void>>((*begun)[i + 1].get_future()) : nullptr;
        run_on_spare_thread([begun, i, next, result] {
            (*begun)[i].set_value();
            // On a 30 s timeout the task ends without setting its result, so the checks below fail
            // rather than the test hanging.
            if (next && next->wait_for(std::chrono::seconds(30)) != std::future_status::ready) return;
            result->set_value(std::this_thread::get_id());
        });
    }
    for (auto& r : ran) {
        ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // A thread id equal to the test thread's would mean the task ran on the caller.
        EXPECT_NE(r.get(), std::this_thread::get_id());
    }
}

TEST(SpareThreads, WhatATaskHoldsIsReleasedOnceItHasRun) {
    for (int round = 0; round < 3; ++round) {  // later rounds run on a thread left idle
        auto held = std::make_shared<int>(round);
        // The weak_ptr expires only once every copy of held is destroyed, including the copy moved
        // into the task.
        std::weak_ptr<int> watch = held;
        std::promise<void> ran;
        auto done = ran.get_future();
        run_on_spare_thread([held = std::move(held), &ran] { ran.set_value(); });
        done.wait();
        while (!watch.expired()) std::this_thread::yield();
        SUCCEED();
    }
}
