#include "zyq/common/spare_threads.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace zyq {

namespace {

// How long an idle thread waits for a task before it ends.
constexpr std::chrono::seconds kIdleLinger{2};

struct SparePool {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;  // handed over, not yet taken
    std::size_t idle = 0;                     // threads waiting for a task
};

// Never freed: idle threads may still wait on it while the process exits.
SparePool& pool() {
    static SparePool* p = new SparePool;
    return *p;
}

void spare_loop(std::function<void()> task) noexcept {
    SparePool& p = pool();
    for (;;) {
        task();
        task = nullptr;  // what the task holds is released before the thread waits
        std::unique_lock lk(p.m);
        ++p.idle;
        const bool got = p.cv.wait_for(lk, kIdleLinger, [&] { return !p.tasks.empty(); });
        --p.idle;
        if (!got) return;
        task = std::move(p.tasks.front());
        p.tasks.pop_front();
    }
}

}  // namespace

void run_on_spare_thread(std::function<void()> task) {
    SparePool& p = pool();
    {
        std::lock_guard lk(p.m);
        // Every queued task has a waiting thread of its own; one more is free for this task.
        if (p.idle > p.tasks.size()) {
            p.tasks.push_back(std::move(task));
            p.cv.notify_one();
            return;
        }
    }
    std::thread(spare_loop, std::move(task)).detach();
}

}  // namespace zyq
