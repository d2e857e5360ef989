#pragma once
// A shared cancellation flag. Copies share the same state; waiters wake at once on cancel.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zyq {

class CancellationToken {
public:
    CancellationToken() : s_(std::make_shared<State>()) {}

    void cancel() const {
        {
            std::lock_guard lk(s_->m);
            s_->cancelled = true;
            s_->flag.store(true, std::memory_order_release);
        }
        s_->cv.notify_all();
    }
    // Lock-free: transfers ask this for every chunk they receive.
    bool is_cancelled() const noexcept { return s_->flag.load(std::memory_order_acquire); }

    // Blocks until cancelled.
    void wait() const {
        std::unique_lock lk(s_->m);
        s_->cv.wait(lk, [&] { return s_->cancelled; });
    }
    // Sleeps for `d` unless cancelled first. Returns true when cancelled.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> d) const {
        std::unique_lock lk(s_->m);
        return s_->cv.wait_for(lk, d, [&] { return s_->cancelled; });
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool cancelled = false;           // guarded by m, for the waiters
        std::atomic<bool> flag{false};    // the same, readable without the lock
    };
    std::shared_ptr<State> s_;
};

}  // namespace zyq
