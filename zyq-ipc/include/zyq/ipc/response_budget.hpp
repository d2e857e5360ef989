#pragma once
// A bound on the bytes that exchanges hold at once for the application's response lines. One
// exchange may hold a line of up to 64 MiB; a process that runs many at once shares one budget,
// so an application that sends endless lines to all of them cannot take more than that.
#include <algorithm>
#include <atomic>
#include <cstddef>

namespace zyq::ipc {

// What each program that relays calls to the application gives all its exchanges at once: four
// of the longest lines, or many more ordinary ones.
inline constexpr std::size_t kProcessResponseBudget = 256 * 1024 * 1024;

class ResponseBudget {
public:
    explicit ResponseBudget(std::size_t capacity) : capacity_(capacity) {}
    ResponseBudget(const ResponseBudget&) = delete;
    ResponseBudget& operator=(const ResponseBudget&) = delete;

    // Takes `most` bytes, or all that are left when they are fewer but at least `least`; the
    // bytes taken, 0 when fewer than `least` (or none) are left.
    std::size_t take(std::size_t least, std::size_t most) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        std::size_t taken = 0;
        do {
            const std::size_t left = capacity_ - used;
            if (left < least || left == 0) return 0;
            taken = std::min(most, left);
        } while (!used_.compare_exchange_weak(used, used + taken, std::memory_order_relaxed));
        return taken;
    }
    void give_back(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

    std::size_t capacity() const { return capacity_; }

private:
    const std::size_t capacity_;
    std::atomic<std::size_t> used_{0};
};

}  // namespace zyq::ipc
