#include "zyq/ipc/response_budget.hpp"

#include <malloc.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <iterator>

namespace zyq::ipc {

namespace asio = boost::asio;

std::size_t ResponseBudget::waiting() const {
    std::lock_guard lk(m_);
    return waiters_.size();
}

void ResponseBudget::take(BudgetShare& share, std::size_t bytes) {
    if (bytes == 0) return;
    if (share.held_ == 0) ++holders_;
    share.held_ += bytes;
    used_ += bytes;
    if (bytes >= kTrimAfter) big_since_idle_ = true;
}

ResponseBudget::Outcome ResponseBudget::try_take(BudgetShare& share, std::size_t least, std::size_t most) {
    if (share.age_ == 0) share.age_ = ++next_age_;
    const bool older_waits = !waiters_.empty() && waiters_.begin()->first < share.age_;
    const std::size_t left = capacity_ - used_;
    if (share.held_ >= most) return Outcome::Held;
    if (share.held_ >= least) {
        if (!older_waits) take(share, std::min(most - share.held_, left));
        return Outcome::Held;
    }
    if (least > capacity_) return Outcome::Never;
    if (older_waits || left < least - share.held_) return Outcome::Wait;
    take(share, std::min(most - share.held_, left));
    return Outcome::Held;
}

void ResponseBudget::pump(Done& done) {
    while (!waiters_.empty()) {
        const auto head = waiters_.begin()->second;
        BudgetShare& share = *head->share;
        const std::size_t left = capacity_ - used_;
        if (left >= head->least - share.held_) {
            waiters_.erase(waiters_.begin());
            head->queued = false;
            if (share.held_ > 0) --waiting_holders_;
            take(share, std::min(head->most - share.held_, left));
            done.emplace_back(head, share.held_);
            continue;
        }
        // Room comes back only from a share that does not wait: one whose line is still
        // coming in, or whose answer is being used. When every holder waits, none ever will.
        if (holders_ == 0 || waiting_holders_ < holders_) return;
        auto victim = waiters_.end();
        for (auto it = waiters_.rbegin(); it != waiters_.rend(); ++it) {
            if (it->second->share->held_ > 0) {
                victim = std::prev(it.base());
                break;
            }
        }
        // The head alone holding all that is held would fit: it never needs more than the budget.
        if (victim == waiters_.end() || victim == waiters_.begin()) return;
        // The youngest holder is refused; it keeps its bytes until its owner, told so, gives
        // them back with its line. The others wait for that.
        const auto w = victim->second;
        waiters_.erase(victim);
        w->queued = false;
        --waiting_holders_;
        done.emplace_back(w, 0);
    }
}

void ResponseBudget::finish(Done& done) {
    for (auto& [w, bytes] : done) w->done(bytes);
}

std::optional<std::size_t> ResponseBudget::grow_at_once(BudgetShare& share, std::size_t least, std::size_t most) {
    std::lock_guard lk(m_);
    switch (try_take(share, least, most)) {
    case Outcome::Held: return share.held_;
    case Outcome::Never:
        if (share.held_ == 0) share.age_ = 0;
        return 0;
    case Outcome::Wait: break;
    }
    return std::nullopt;
}

std::size_t ResponseBudget::grow_now(BudgetShare& share, std::size_t least, std::size_t most) {
    const auto held = grow_at_once(share, least, most);
    if (held) return *held;
    std::lock_guard lk(m_);
    if (share.held_ == 0) share.age_ = 0;
    return 0;
}

void ResponseBudget::enqueue(const std::shared_ptr<Waiter>& w) {
    Done done;
    {
        std::lock_guard lk(m_);
        BudgetShare& share = *w->share;
        if (w->withdrawn) {
            if (share.held_ == 0) share.age_ = 0;
            done.emplace_back(w, 0);
        } else {
            switch (try_take(share, w->least, w->most)) {
            case Outcome::Held: done.emplace_back(w, share.held_); break;
            case Outcome::Never:
                if (share.held_ == 0) share.age_ = 0;
                done.emplace_back(w, 0);
                break;
            case Outcome::Wait:
                waiters_.emplace(share.age_, w);
                w->queued = true;
                if (share.held_ > 0) ++waiting_holders_;
                pump(done);
                break;
            }
        }
    }
    finish(done);
}

void ResponseBudget::withdraw(const std::shared_ptr<Waiter>& w) {
    Done done;
    {
        std::lock_guard lk(m_);
        if (!w->queued) {
            w->withdrawn = true;
            return;
        }
        BudgetShare& share = *w->share;
        waiters_.erase(share.age_);
        w->queued = false;
        if (share.held_ > 0) {
            --waiting_holders_;
        } else {
            share.age_ = 0;
        }
        done.emplace_back(w, 0);
        pump(done);
    }
    finish(done);
}

// Once nothing is held any more after a large share, the memory that the answers' many small
// pieces left in the allocator's free lists goes back to the system: the threads' arenas would
// keep it, for good, at their highest.
void ResponseBudget::release(BudgetShare& share) {
    Done done;
    bool trim = false;
    {
        std::lock_guard lk(m_);
        if (share.held_ == 0) {
            share.age_ = 0;
            return;
        }
        used_ -= share.held_;
        --holders_;
        share.held_ = 0;
        share.age_ = 0;
        if (used_ == 0 && big_since_idle_) {
            big_since_idle_ = false;
            trim = true;
        }
        pump(done);
    }
    finish(done);
    if (trim) malloc_trim(0);
}

std::size_t BudgetShare::grow(std::size_t least, std::size_t most) {
    if (!budget_) return most;
    return budget_->grow_now(*this, least, most);
}

asio::awaitable<std::size_t> BudgetShare::async_grow(std::size_t least, std::size_t most,
                                                     const CancellationToken& cancel) {
    if (!budget_) co_return most;
    if (cancel.is_cancelled()) co_return 0;
    if (const auto held = budget_->grow_at_once(*this, least, most)) co_return *held;

    auto w = std::make_shared<ResponseBudget::Waiter>();
    w->share = this;
    w->least = least;
    w->most = most;
    const auto budget = budget_;
    const CancelCallback on_cancel = cancel.on_cancel([budget, w] { budget->withdraw(w); });
    // Named: GCC destroys a lambda made inside a co_await expression twice.
    auto wait = [budget, w](auto handler) {
        using Handler = decltype(handler);
        // The wait counts as work of the executor, which would otherwise stop when it has nothing
        // else to do, and the result comes through it, never on the thread that gives room back.
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto h = std::make_shared<Handler>(std::move(handler));
        w->done = [h, ex](std::size_t bytes) { asio::post(ex, [h, bytes] { std::move (*h)(bytes); }); };
        budget->enqueue(w);
    };
    const std::size_t held =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::size_t)>(wait, asio::use_awaitable);
    co_return held;
}

}  // namespace zyq::ipc
