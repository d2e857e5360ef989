#pragma once
// The process's one task executor: a pool of threads that run tasks now (`run`) or at a time
// (`run_at`). A thread whose task has ended waits a while for the next one before it ends, which
// spares creating a thread per task when tasks come one after another (a batch starts a few per
// file). While timed tasks wait, one idle thread of the pool keeps time for all of them and runs
// the first that comes due itself; it is woken early only for a task due before the one it waits
// for. A timed task only needs a thread when its owner's work takes long: an owner that is done
// before the due time runs the task itself or drops it, so short jobs, such as the small files of
// a batch, wake no other thread at all.
#include <chrono>
#include <functional>
#include <memory>

namespace zyq::executor {

using Clock = std::chrono::steady_clock;

// Runs `task` at once on a thread of the pool: an idle one when there is one, else a new one. The
// task's callable is destroyed on that thread once it has returned. An exception leaving the task
// ends the program. Throws std::system_error when no thread can be had.
void run(std::function<void()> task);

struct TimedEntry;

// A task given to run_at, owned by the caller: destroying it drops the task when it has not
// started; a started task runs on by itself. A handle moved from holds no task, and its calls
// do nothing.
class Scheduled {
public:
    explicit Scheduled(std::shared_ptr<TimedEntry> entry) : entry_(std::move(entry)) {}
    ~Scheduled();
    Scheduled(Scheduled&&) noexcept = default;
    Scheduled& operator=(Scheduled&&) = delete;
    Scheduled(const Scheduled&) = delete;
    Scheduled& operator=(const Scheduled&) = delete;

    // Drops the task when it has not started; otherwise waits until it has ended.
    void cancel_or_wait();
    // Runs the task on the calling thread when it has not started; otherwise waits until it has
    // ended. Either way it has run once when this returns.
    void run_or_wait();

private:
    std::shared_ptr<TimedEntry> entry_;
};

// Schedules `task` to start on a thread of the pool at `due`. When no thread can be had to keep
// time, the task waits for its owner (or for the next thread the pool gets).
[[nodiscard]] Scheduled run_at(Clock::time_point due, std::function<void()> task);

}  // namespace zyq::executor
