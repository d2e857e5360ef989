#include "rate_limiter.hpp"

#include <cmath>
#include <thread>

namespace zyq::core {

RateLimiter::TimeSource RateLimiter::system_time() {
    return TimeSource{
        [] { return Clock::now(); },
        [](Clock::duration d, const CancellationToken* cancel) {
            if (cancel) {
                cancel->wait_for(d);
            } else {
                std::this_thread::sleep_for(d);
            }
        },
    };
}

RateLimiter::RateLimiter(std::uint64_t rate_bps, TimeSource time)
    : time_(std::move(time)),
      last_refill_(time_.now()),
      tokens_(static_cast<double>(rate_bps)),
      rate_bps_(rate_bps) {}

double RateLimiter::tokens() const {
    std::lock_guard lk(m_);
    return tokens_;
}

void RateLimiter::throttle(std::uint64_t n, const CancellationToken* cancel) {
    const double rate = static_cast<double>(rate_bps_);
    double debt = 0;
    {
        std::lock_guard lk(m_);
        const auto now = time_.now();
        double elapsed = 0;
        if (now > last_refill_) {
            elapsed = std::chrono::duration<double>(now - last_refill_).count();
        }
        last_refill_ = now;
        tokens_ = std::min(tokens_ + elapsed * rate, rate);
        tokens_ -= static_cast<double>(n);
        if (tokens_ >= 0) return;
        debt = -tokens_;
    }
    // The debt stays in the bucket: later callers refill against it and sleep longer.
    const double secs = debt / rate;
    // Held within what a duration can carry (a debt of years is as good as forever).
    const double max_secs = 1e9;
    const auto nanos = static_cast<std::int64_t>(std::min(secs, max_secs) * 1e9);
    time_.sleep(std::chrono::nanoseconds(nanos), cancel);
}

}  // namespace zyq::core
