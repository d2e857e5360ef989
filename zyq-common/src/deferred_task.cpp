#include "zyq/common/deferred_task.hpp"

#include "zyq/common/spare_threads.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace zyq {

using Clock = DeferredTask::Clock;

namespace {

enum class EntryState { Waiting, Started, Ended, Taken };

// How long the timer thread waits for new tasks before it ends.
constexpr std::chrono::seconds kIdleLinger{2};

}  // namespace

struct DeferredEntry {
    std::function<void()> task;
    EntryState state = EntryState::Waiting;
    bool queued = false;
    std::multimap<Clock::time_point, std::shared_ptr<DeferredEntry>>::iterator pos;
    std::condition_variable ended;
};

namespace {

struct Timer {
    std::mutex m;
    std::condition_variable wake;
    std::multimap<Clock::time_point, std::shared_ptr<DeferredEntry>> queue;
    bool running = false;                     // the timer thread exists
    Clock::time_point sleeping_until = Clock::time_point::max();  // what the thread waits for
};

// Never freed: the timer thread may still wait on it while the process exits.
Timer& timer() {
    static Timer* t = new Timer;
    return *t;
}

void end_entry(const std::shared_ptr<DeferredEntry>& e) {
    // What the task holds is released before its owner hears that it has ended. Only this
    // thread touches a started task.
    e->task = nullptr;
    Timer& t = timer();
    {
        std::lock_guard lk(t.m);
        e->state = EntryState::Ended;
    }
    e->ended.notify_all();
}

void start_entry(std::shared_ptr<DeferredEntry> e) {
    try {
        run_on_spare_thread([e] {
            e->task();
            end_entry(e);
        });
    } catch (const std::system_error&) {
        // No thread to be had: the timer runs it, late for whatever else waits.
        e->task();
        end_entry(e);
    }
}

void timer_loop() noexcept {
    Timer& t = timer();
    std::unique_lock lk(t.m);
    for (;;) {
        if (t.queue.empty()) {
            t.sleeping_until = Clock::time_point::max();
            if (!t.wake.wait_for(lk, kIdleLinger, [&] { return !t.queue.empty(); })) {
                t.running = false;
                return;
            }
            continue;
        }
        const auto due = t.queue.begin()->first;
        if (Clock::now() < due) {
            t.sleeping_until = due;
            t.wake.wait_until(lk, due);
            continue;
        }
        auto e = std::move(t.queue.begin()->second);
        t.queue.erase(t.queue.begin());
        e->queued = false;
        e->state = EntryState::Started;
        lk.unlock();
        start_entry(std::move(e));
        lk.lock();
    }
}

}  // namespace

DeferredTask::DeferredTask(Clock::time_point due, std::function<void()> task)
    : entry_(std::make_shared<DeferredEntry>()) {
    entry_->task = std::move(task);
    Timer& t = timer();
    std::lock_guard lk(t.m);
    if (!t.running) {
        try {
            std::thread(timer_loop).detach();
            t.running = true;
        } catch (const std::system_error&) {
            return;  // the owner runs or drops it
        }
    }
    entry_->pos = t.queue.emplace(due, entry_);
    entry_->queued = true;
    // The thread wakes by itself for anything due after what it waits for already.
    if (due < t.sleeping_until) t.wake.notify_one();
}

namespace {

// Takes a task that has not started away from the timer. False when it has started already.
bool take(DeferredEntry& e, std::function<void()>& into) {
    if (e.state != EntryState::Waiting) return false;
    if (e.queued) timer().queue.erase(e.pos);
    e.queued = false;
    e.state = EntryState::Taken;
    into = std::move(e.task);
    return true;
}

}  // namespace

DeferredTask::~DeferredTask() {
    std::function<void()> dropped;  // released outside the lock
    std::lock_guard lk(timer().m);
    take(*entry_, dropped);
}

void DeferredTask::cancel_or_wait() {
    std::function<void()> dropped;
    std::unique_lock lk(timer().m);
    if (take(*entry_, dropped)) return;
    entry_->ended.wait(lk, [&] { return entry_->state != EntryState::Started; });
}

bool DeferredTask::run_or_wait_until(Clock::time_point deadline) {
    std::function<void()> mine;
    {
        std::unique_lock lk(timer().m);
        if (!take(*entry_, mine) &&
            !entry_->ended.wait_until(lk, deadline, [&] { return entry_->state != EntryState::Started; }))
            return false;
    }
    if (mine) mine();
    return true;
}

}  // namespace zyq
