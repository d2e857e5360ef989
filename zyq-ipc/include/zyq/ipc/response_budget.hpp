#pragma once
// A bound on the bytes that exchanges hold at once for the application's answers. One exchange
// may hold a line of up to 64 MiB, and what is built from it; a process that runs many at once
// shares one budget, so an application that sends endless lines to all of them cannot take more
// than that.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace zyq::ipc {

// What each program that relays calls to the application gives all its exchanges at once: one
// of the longest lines with what is built from it (four times the line), or many more ordinary
// answers.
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
        if (taken >= kTrimAfter) big_since_idle_.store(true, std::memory_order_relaxed);
        return taken;
    }
    // Once nothing is held any more after a large share, the memory that the answers' many small
    // pieces left in the allocator's free lists goes back to the system: the threads' arenas
    // would keep it, for good, at their highest.
    void give_back(std::size_t bytes) {
        if (bytes == 0) return;
        if (used_.fetch_sub(bytes, std::memory_order_relaxed) == bytes &&
            big_since_idle_.exchange(false, std::memory_order_relaxed))
            malloc_trim(0);
    }

    std::size_t capacity() const { return capacity_; }

private:
    // A share this large is taken only by a long answer.
    static constexpr std::size_t kTrimAfter = 1024 * 1024;

    const std::size_t capacity_;
    std::atomic<std::size_t> used_{0};
    std::atomic<bool> big_since_idle_{false};
};

// The part of a budget that one exchange holds: taken as its answer's line grows and kept, once
// the line has ended, for what the answer is parsed into and what its caller builds from it,
// until the caller drops the share. Without a budget, everything is granted.
class BudgetShare {
public:
    explicit BudgetShare(std::shared_ptr<ResponseBudget> budget) : budget_(std::move(budget)) {}
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;
    ~BudgetShare() { release(); }

    // Grows the share to `most` bytes in all, or to as much as the budget has left when that
    // reaches `least`; the bytes held then, 0 when the budget cannot give `least`.
    std::size_t grow(std::size_t least, std::size_t most) {
        if (!budget_) return most;
        if (most <= held_) return held_;
        const std::size_t taken = budget_->take(least > held_ ? least - held_ : 1, most - held_);
        if (taken == 0) return 0;
        held_ += taken;
        return held_;
    }
    // Gives back all that is held.
    void release() {
        if (budget_) budget_->give_back(std::exchange(held_, 0));
    }

    const ResponseBudget* budget() const { return budget_.get(); }

private:
    std::shared_ptr<ResponseBudget> budget_;
    std::size_t held_ = 0;
};

}  // namespace zyq::ipc
