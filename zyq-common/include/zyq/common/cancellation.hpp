#pragma once
// A shared cancellation flag. Copies share the same state; waiters wake at once on cancel.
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
        }
        s_->cv.notify_all();
    }
    bool is_cancelled() const noexcept { return s_->flag_cancelled(); }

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
        bool cancelled = false;
        bool flag_cancelled() {
            std::lock_guard lk(m);
            return cancelled;
        }
    };
    std::shared_ptr<State> s_;
};

}  // namespace zyq
