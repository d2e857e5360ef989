#pragma once
// A task that only needs a thread of its own when its owner's work takes long: it starts on a
// spare thread once its delay has passed, and an owner that is done before then runs it itself
// or drops it. Short jobs, such as the small files of a batch, then wake no other thread at all:
// one timer thread serves every deferred task of the process, and it is woken only when a new
// task is due before the one it already waits for.
#include <chrono>
#include <functional>
#include <memory>

namespace zyq {

struct DeferredEntry;

class DeferredTask {
public:
    using Clock = std::chrono::steady_clock;

    // Schedules `task` to start on a spare thread at `due`. When no timer thread can be had,
    // the task waits for its owner.
    DeferredTask(Clock::time_point due, std::function<void()> task);
    // Drops the task when it has not started; a started task runs on by itself.
    ~DeferredTask();
    DeferredTask(const DeferredTask&) = delete;
    DeferredTask& operator=(const DeferredTask&) = delete;

    // Drops the task when it has not started; otherwise waits until it has ended.
    void cancel_or_wait();
    // Runs the task on the calling thread when it has not started; otherwise waits until it
    // has ended or `deadline` has come. False when the deadline came first: the task then runs
    // on by itself.
    bool run_or_wait_until(Clock::time_point deadline);

private:
    std::shared_ptr<DeferredEntry> entry_;
};

}  // namespace zyq
