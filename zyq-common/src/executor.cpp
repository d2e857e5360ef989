#include "zyq/common/executor.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace zyq::executor {

namespace {

// How long an idle thread waits for a task before it ends.
constexpr std::chrono::seconds kIdleLinger{2};

enum class EntryState { Waiting, Started, Ended, Taken };

using TimedQueue = std::multimap<Clock::time_point, std::shared_ptr<TimedEntry>>;

}  // namespace

struct TimedEntry {
    std::function<void()> task;
    EntryState state = EntryState::Waiting;
    bool queued = false;
    TimedQueue::iterator pos;
    std::condition_variable ended;
};

namespace {

struct Pool {
    std::mutex m;
    std::condition_variable work;   // idle threads wait here
    std::condition_variable clock;  // the timekeeper waits here
    std::deque<std::function<void()>> ready;  // handed to an idle thread, not yet taken
    TimedQueue timed;
    // Idle threads not yet called on. Whoever hands work to one of them takes it off this count
    // and adds a call, so that two hand-overs never count on the same thread.
    std::size_t idle = 0;
    std::size_t calls = 0;
    bool keeping_time = false;  // a thread waits for the first timed task
    Clock::time_point keeper_until = Clock::time_point::max();
};

// Never freed: idle threads may still wait on it while the process exits.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

// Called with the lock held: an idle thread, else a new one (once the lock is released; see
// `spawn`), is to keep time for the timed tasks. False when a new thread is needed.
bool call_idle_thread(Pool& p) {
    if (p.idle == 0) return false;
    --p.idle;
    ++p.calls;
    p.work.notify_one();
    return true;
}

void thread_loop(std::function<void()> task) noexcept;

bool spawn(std::function<void()> task) {
    try {
        std::thread(thread_loop, std::move(task)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void end_entry(const std::shared_ptr<TimedEntry>& e) {
    // What the task holds is released before its owner hears that it has ended. Only this
    // thread touches a started task.
    e->task = nullptr;
    Pool& p = pool();
    {
        std::lock_guard lk(p.m);
        e->state = EntryState::Ended;
    }
    e->ended.notify_all();
}

// Called with the lock held by a thread that has nothing to run. Returns its next task, or
// nothing when it is to end. `need_keeper` is set when a new thread must keep time.
std::function<void()> next_task(Pool& p, std::unique_lock<std::mutex>& lk, bool& need_keeper) {
    for (;;) {
        if (!p.ready.empty()) {
            auto t = std::move(p.ready.front());
            p.ready.pop_front();
            return t;
        }
        if (!p.timed.empty() && !p.keeping_time) {
            p.keeping_time = true;
            while (!p.timed.empty()) {
                const auto due = p.timed.begin()->first;
                if (Clock::now() < due) {
                    p.keeper_until = due;
                    p.clock.wait_until(lk, due);
                    continue;
                }
                auto e = std::move(p.timed.begin()->second);
                p.timed.erase(p.timed.begin());
                e->queued = false;
                e->state = EntryState::Started;
                p.keeping_time = false;
                p.keeper_until = Clock::time_point::max();
                // Another thread keeps time for what still waits while this one runs the task.
                if (!p.timed.empty() && !call_idle_thread(p)) need_keeper = true;
                return [e] {
                    e->task();
                    end_entry(e);
                };
            }
            p.keeping_time = false;
            p.keeper_until = Clock::time_point::max();
            continue;
        }
        ++p.idle;
        if (!p.work.wait_for(lk, kIdleLinger, [&] { return p.calls > 0; })) {
            --p.idle;
            return nullptr;
        }
        --p.calls;
    }
}

void thread_loop(std::function<void()> task) noexcept {
    Pool& p = pool();
    for (;;) {
        if (task) {
            task();
            task = nullptr;  // what the task holds is released before the thread waits
        }
        bool need_keeper = false;
        {
            std::unique_lock lk(p.m);
            task = next_task(p, lk, need_keeper);
        }
        // No thread to be had: timed tasks wait for their owners or for the next thread.
        if (need_keeper) (void)spawn(nullptr);
        if (!task) return;
    }
}

// Takes a task that has not started away from the pool. False when it has started already.
bool take(TimedEntry& e, std::function<void()>& into) {
    if (e.state != EntryState::Waiting) return false;
    if (e.queued) pool().timed.erase(e.pos);
    e.queued = false;
    e.state = EntryState::Taken;
    into = std::move(e.task);
    return true;
}

}  // namespace

void run(std::function<void()> task) {
    Pool& p = pool();
    {
        std::lock_guard lk(p.m);
        if (p.idle > 0) {
            p.ready.push_back(std::move(task));
            call_idle_thread(p);
            return;
        }
    }
    std::thread(thread_loop, std::move(task)).detach();
}

Scheduled run_at(Clock::time_point due, std::function<void()> task) {
    auto entry = std::make_shared<TimedEntry>();
    entry->task = std::move(task);
    Pool& p = pool();
    bool need_keeper = false;
    {
        std::lock_guard lk(p.m);
        entry->pos = p.timed.emplace(due, entry);
        entry->queued = true;
        if (p.keeping_time) {
            // The timekeeper wakes by itself for anything due after what it waits for already.
            if (due < p.keeper_until) p.clock.notify_one();
        } else {
            need_keeper = !call_idle_thread(p);
        }
    }
    if (need_keeper) (void)spawn(nullptr);
    return Scheduled(std::move(entry));
}

Scheduled::~Scheduled() {
    if (!entry_) return;
    std::function<void()> dropped;  // released outside the lock
    std::lock_guard lk(pool().m);
    take(*entry_, dropped);
}

void Scheduled::cancel_or_wait() {
    if (!entry_) return;  // moved from
    std::function<void()> dropped;
    std::unique_lock lk(pool().m);
    if (take(*entry_, dropped)) return;
    entry_->ended.wait(lk, [&] { return entry_->state != EntryState::Started; });
}

void Scheduled::run_or_wait() {
    if (!entry_) return;  // moved from
    std::function<void()> mine;
    {
        std::unique_lock lk(pool().m);
        if (!take(*entry_, mine)) entry_->ended.wait(lk, [&] { return entry_->state != EntryState::Started; });
    }
    if (mine) mine();
}

}  // namespace zyq::executor
