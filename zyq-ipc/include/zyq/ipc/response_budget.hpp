#pragma once
// A bound on the bytes that exchanges hold at once for the application's answers. One exchange
// may hold a line of up to 64 MiB, and what is built from it; a process that runs many at once
// shares one budget, so an application that sends endless lines to all of them cannot take more
// than that.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "zyq/common/cancellation.hpp"

namespace zyq::ipc {

// The longest response line accepted, without its line feed.
inline constexpr std::size_t kMaxResponseLine = 64 * 1024 * 1024;
// What an answer holds of the budget, once its line has ended, for each byte of the line (its
// line feed not counted): the line itself while it is parsed, the parsed answer (a list's items
// take half as much again as their text) and what the caller builds from it (a body, a text),
// each about the line's size.
inline constexpr std::size_t kAnswerShare = 4;

// What each program that relays calls to the application gives all its exchanges at once: the
// share of one line of the longest accepted length, exactly, so that such a line fits when
// nothing else is held; or many more ordinary answers.
inline constexpr std::size_t kProcessResponseBudget = kAnswerShare * kMaxResponseLine;
// While it is read, a line holds its buffer, at most the longest line and its line feed.
static_assert(kMaxResponseLine + 1 <= kProcessResponseBudget);

class BudgetShare;

// Shares that need more than is left wait for it, oldest first (by when each share first asked):
// a share does not take room while an older one waits. A share that asks for more than the whole
// budget is refused at once. Should every share that holds bytes be waiting for more, none of
// them could end and give any back; then the youngest of them is refused, and gives its bytes
// back, until the oldest can go on. So of answers that each fit alone, one always goes through.
class ResponseBudget {
public:
    explicit ResponseBudget(std::size_t capacity) : capacity_(capacity) {}
    ResponseBudget(const ResponseBudget&) = delete;
    ResponseBudget& operator=(const ResponseBudget&) = delete;

    std::size_t capacity() const { return capacity_; }
    // Shares waiting for room now.
    std::size_t waiting() const;

private:
    friend class BudgetShare;
    // One share's wait for room: done once, with the bytes the share holds then, or 0.
    struct Waiter {
        BudgetShare* share;
        std::size_t least;
        std::size_t most;
        std::function<void(std::size_t)> done;
        bool queued = false;     // guarded by m_
        bool withdrawn = false;  // guarded by m_: cancelled before it was queued
    };
    enum class Outcome { Held, Never, Wait };

    // All under m_.
    Outcome try_take(BudgetShare& share, std::size_t least, std::size_t most);
    void take(BudgetShare& share, std::size_t bytes);
    using Done = std::vector<std::pair<std::shared_ptr<Waiter>, std::size_t>>;
    void pump(Done& done);

    // The share's result when it comes at once (its bytes, or 0 when it never fits); none when
    // it must wait.
    std::optional<std::size_t> grow_at_once(BudgetShare& share, std::size_t least, std::size_t most);
    // The share's wait, or its result at once; `w->done` may run before this returns.
    void enqueue(const std::shared_ptr<Waiter>& w);
    void withdraw(const std::shared_ptr<Waiter>& w);
    std::size_t grow_now(BudgetShare& share, std::size_t least, std::size_t most);
    void release(BudgetShare& share);
    static void finish(Done& done);

    // A share this large is taken only by a long answer.
    static constexpr std::size_t kTrimAfter = 1024 * 1024;

    const std::size_t capacity_;
    mutable std::mutex m_;
    std::size_t used_ = 0;
    std::size_t holders_ = 0;          // shares that hold bytes
    std::size_t waiting_holders_ = 0;  // of those, the ones waiting for more
    std::uint64_t next_age_ = 0;
    std::map<std::uint64_t, std::shared_ptr<Waiter>> waiters_;  // by the share's age, oldest first
    bool big_since_idle_ = false;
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
    // reaches `least`; the bytes held then. 0 when the budget cannot give `least` now.
    std::size_t grow(std::size_t least, std::size_t most);
    // The same, but waits while other shares hold the room. 0 at once when `least` is more than
    // the whole budget; 0 as well when `cancel` fires, or when this share is refused so that
    // older ones can go on (it has given its bytes back then).
    boost::asio::awaitable<std::size_t> async_grow(std::size_t least, std::size_t most,
                                                   const CancellationToken& cancel);
    // Gives back all that is held.
    void release() {
        if (budget_) budget_->release(*this);
    }

    const ResponseBudget* budget() const { return budget_.get(); }

private:
    friend class ResponseBudget;
    std::shared_ptr<ResponseBudget> budget_;
    // Both guarded by the budget's mutex.
    std::size_t held_ = 0;
    std::uint64_t age_ = 0;  // when it first asked, while it holds or waits; 0 otherwise
};

}  // namespace zyq::ipc
