#pragma once
// A single-value watch channel: the sender replaces the value, receivers see only the latest one.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zyq {

namespace detail {
template <class T>
struct WatchState {
    std::mutex m;
    std::condition_variable cv;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::size_t receivers = 0;
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
public:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    WatchSender(WatchSender&& o) noexcept : s_(std::move(o.s_)) {}
    WatchSender& operator=(WatchSender&& o) noexcept {
        if (this != &o) { close(); s_ = std::move(o.s_); }
        return *this;
    }
    ~WatchSender() { close(); }

    // Replaces the value and wakes every waiting receiver. Discarded when no receiver is left.
    // Returns false when it was discarded.
    bool send(T value) const {
        {
            std::lock_guard lk(s_->m);
            if (s_->receivers == 0) return false;
            s_->value = std::move(value);
            ++s_->version;
        }
        s_->cv.notify_all();
        return true;
    }
    std::size_t receiver_count() const {
        std::lock_guard lk(s_->m);
        return s_->receivers;
    }

private:
    void close() {
        if (!s_) return;
        {
            std::lock_guard lk(s_->m);
            s_->sender_alive = false;
        }
        s_->cv.notify_all();
        s_.reset();
    }
    std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
public:
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
        std::lock_guard lk(s_->m);
        ++s_->receivers;
        seen_ = s_->version;
    }
    WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.s_) { seen_ = o.seen_; }
    WatchReceiver(WatchReceiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
    WatchReceiver& operator=(const WatchReceiver&) = delete;
    WatchReceiver& operator=(WatchReceiver&&) = delete;
    ~WatchReceiver() {
        if (!s_) return;
        std::lock_guard lk(s_->m);
        --s_->receivers;
    }

    // Blocks until a value newer than the last one seen arrives (true), or the sender is
    // gone with nothing new (false).
    bool changed() {
        std::unique_lock lk(s_->m);
        s_->cv.wait(lk, [&] { return s_->version != seen_ || !s_->sender_alive; });
        return s_->version != seen_;
    }
    // As `changed`, but gives up after `d`: nullopt on time-out.
    template <class Rep, class Period>
    std::optional<bool> changed_for(std::chrono::duration<Rep, Period> d) {
        std::unique_lock lk(s_->m);
        if (!s_->cv.wait_for(lk, d, [&] { return s_->version != seen_ || !s_->sender_alive; }))
            return std::nullopt;
        return s_->version != seen_;
    }
    // The latest value; marks it seen.
    T borrow_and_update() {
        std::lock_guard lk(s_->m);
        seen_ = s_->version;
        return s_->value;
    }
    T borrow() const {
        std::lock_guard lk(s_->m);
        return s_->value;
    }
    bool sender_alive() const {
        std::lock_guard lk(s_->m);
        return s_->sender_alive;
    }

private:
    std::shared_ptr<detail::WatchState<T>> s_;
    std::uint64_t seen_ = 0;
};

// Creates a channel holding `initial`.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
    auto s = std::make_shared<detail::WatchState<T>>();
    s->value = std::move(initial);
    WatchReceiver<T> rx(s);
    return {WatchSender<T>(s), std::move(rx)};
}

}  // namespace zyq
