#pragma once
// The token bucket of one download's speed limit, shared by all its transfers.
#include "zyq/common/cancellation.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zyq::core {

// While a speed limit applies, a transfer draws each delivery from the bucket in pieces of at
// most this size, so that a large read of the client does not turn into one long sleep.
inline constexpr std::size_t kThrottlePiece = 16 * 1024;

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // Where the limiter reads the time and how it sleeps; tests substitute both.
    struct TimeSource {
        std::function<Clock::time_point()> now;
        // Sleeps for the duration; may return early when the token (if any) is cancelled.
        std::function<void(Clock::duration, const CancellationToken*)> sleep;
    };
    static TimeSource system_time();

    // A full bucket: `rate_bps` tokens, refilled from now on. `rate_bps` must be above 0.
    explicit RateLimiter(std::uint64_t rate_bps, TimeSource time = system_time());

    // Draws `n` bytes from the bucket and sleeps off any debt, without holding the lock while
    // it sleeps. With a token, a cancellation cuts the sleep short.
    void throttle(std::uint64_t n, const CancellationToken* cancel = nullptr);

    double tokens() const;
    std::uint64_t rate_bps() const { return rate_bps_; }

private:
    TimeSource time_;
    mutable std::mutex m_;
    Clock::time_point last_refill_;
    double tokens_;
    const std::uint64_t rate_bps_;
};

}  // namespace zyq::core
