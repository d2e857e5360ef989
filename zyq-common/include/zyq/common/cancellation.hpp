#pragma once
// A shared cancellation flag. Copies share the same state; waiters wake at once on cancel, and
// registered callbacks run once, on the thread that cancels (or at registration when the token
// is already cancelled).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace zyq {

namespace detail {
struct CancelState {
    std::mutex m;
    std::condition_variable cv;
    bool cancelled = false;           // guarded by m, for the waiters
    std::atomic<bool> flag{false};    // the same, readable without the lock
    std::map<std::uint64_t, std::function<void()>> callbacks;  // guarded by m
    std::uint64_t next_id = 0;
    std::uint64_t running_id = 0;     // the callback that cancel() runs now, 0 for none
    std::thread::id running_thread;   // the thread that runs the callbacks
    bool callbacks_done = false;
};
}  // namespace detail

class CancellationToken;

// Keeps a callback registered; destroying it (or calling reset) deregisters it. Once reset has
// returned, the callback is not running and never will.
class CancelCallback {
public:
    CancelCallback() = default;
    CancelCallback(CancelCallback&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
    CancelCallback& operator=(CancelCallback&& o) noexcept {
        if (this != &o) {
            reset();
            state_ = std::move(o.state_);
            id_ = o.id_;
            o.id_ = 0;
        }
        return *this;
    }
    CancelCallback(const CancelCallback&) = delete;
    CancelCallback& operator=(const CancelCallback&) = delete;
    ~CancelCallback() { reset(); }

    inline void reset();

private:
    friend class CancellationToken;
    CancelCallback(std::shared_ptr<detail::CancelState> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
    std::shared_ptr<detail::CancelState> state_;
    std::uint64_t id_ = 0;
};

class CancellationToken {
public:
    CancellationToken() : s_(std::make_shared<State>()) {}

    void cancel() const {
        std::map<std::uint64_t, std::function<void()>> callbacks;
        {
            std::lock_guard lk(s_->m);
            if (s_->cancelled) return;
            s_->cancelled = true;
            s_->flag.store(true, std::memory_order_release);
            callbacks.swap(s_->callbacks);
            s_->running_thread = std::this_thread::get_id();
        }
        s_->cv.notify_all();
        for (auto& [id, fn] : callbacks) {
            {
                std::lock_guard lk(s_->m);
                s_->running_id = id;
            }
            s_->cv.notify_all();
            fn();
        }
        {
            std::lock_guard lk(s_->m);
            s_->running_id = 0;
            s_->callbacks_done = true;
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

    // Runs `fn` once when the token is cancelled: at once, on this thread, when it already is.
    // `fn` must not throw; it may not register or reset callbacks of this same token.
    [[nodiscard]] CancelCallback on_cancel(std::function<void()> fn) const {
        {
            std::lock_guard lk(s_->m);
            if (!s_->cancelled) {
                const std::uint64_t id = ++s_->next_id;
                s_->callbacks.emplace(id, std::move(fn));
                return CancelCallback(s_, id);
            }
        }
        fn();
        return CancelCallback();
    }

private:
    using State = detail::CancelState;
    std::shared_ptr<State> s_;
};

inline void CancelCallback::reset() {
    if (!state_) return;
    auto* s = state_.get();
    {
        std::unique_lock lk(s->m);
        if (s->callbacks.erase(id_) == 0 && s->cancelled) {
            // Already taken by cancel(): wait until it has run, unless we are that callback.
            if (s->running_thread != std::this_thread::get_id()) {
                s->cv.wait(lk, [&] { return s->callbacks_done || (s->running_id > id_); });
            }
        }
    }
    state_.reset();
    id_ = 0;
}

}  // namespace zyq
