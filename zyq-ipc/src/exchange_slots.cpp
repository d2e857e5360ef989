#include "exchange_slots.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zyq/ipc/client.hpp"

namespace zyq::ipc::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// A suspended call: completing it resumes the call on its own executor. Until then the
// executor counts it as outstanding work, so a private io_context's run() does not return
// while the call waits for a slot that another thread frees.
struct ExchangeSlots::Waiter {
    virtual ~Waiter() = default;
    virtual void complete(error_code ec) = 0;
};

template <class Handler>
struct ExchangeSlots::WaiterFor final : Waiter {
    explicit WaiterFor(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
    void complete(error_code ec) override {
        asio::post(work, [h = std::move(handler), ec]() mutable { h(ec); });
    }
    Handler handler;
    decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                          asio::execution::outstanding_work.tracked)) work;
};

struct ExchangeSlots::Ticket {
    std::unique_ptr<Waiter> waiter;  // set while queued, guarded by the owner's lock
    std::list<std::shared_ptr<Ticket>>::iterator position;
    bool withdrawn = false;
};

bool ExchangeSlots::try_take() {
    std::lock_guard lock(m_);
    if (!queue_.empty() || in_use_ >= capacity_) return false;
    ++in_use_;
    return true;
}

void ExchangeSlots::enqueue(const std::shared_ptr<Ticket>& ticket, std::unique_ptr<Waiter> waiter) {
    std::unique_lock lock(m_);
    if (ticket->withdrawn) {
        lock.unlock();
        waiter->complete(asio::error::operation_aborted);
        return;
    }
    // A slot may have come free since try_take: take it rather than wait for nobody.
    if (queue_.empty() && in_use_ < capacity_) {
        ++in_use_;
        lock.unlock();
        waiter->complete({});
        return;
    }
    ticket->waiter = std::move(waiter);
    ticket->position = queue_.insert(queue_.end(), ticket);
}

void ExchangeSlots::withdraw(const std::shared_ptr<Ticket>& ticket) {
    std::unique_ptr<Waiter> waiter;
    {
        std::lock_guard lock(m_);
        ticket->withdrawn = true;
        if (!ticket->waiter) return;  // not queued yet, or already given a slot
        queue_.erase(ticket->position);
        waiter = std::move(ticket->waiter);
    }
    waiter->complete(asio::error::operation_aborted);
}

void ExchangeSlots::release() {
    std::unique_ptr<Waiter> next;
    {
        std::lock_guard lock(m_);
        if (queue_.empty()) {
            --in_use_;
            return;
        }
        // The slot passes straight to the longest waiter: the count stays as it is.
        next = std::move(queue_.front()->waiter);
        queue_.pop_front();
    }
    next->complete({});
}

asio::awaitable<std::optional<ExchangeSlots::Slot>> ExchangeSlots::acquire(const CancellationToken& cancel) {
    if (try_take()) co_return Slot(this);
    auto ticket = std::make_shared<Ticket>();
    auto on_cancel = cancel.on_cancel([this, ticket] { withdraw(ticket); });
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries
    // twice across the suspension, which would drop the ticket while it is still queued.
    auto initiation = [this, ticket](auto handler) {
        enqueue(ticket, std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler)));
    };
    co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(initiation), token);
    on_cancel.reset();
    if (ec) co_return std::nullopt;
    co_return Slot(this);
}

std::size_t ExchangeSlots::in_use() const {
    std::lock_guard lock(m_);
    return in_use_;
}

std::size_t ExchangeSlots::waiting() const {
    std::lock_guard lock(m_);
    return queue_.size();
}

ExchangeSlots& exchange_slots() {
    // Never destroyed: a call may still hold or wait for a slot while the process exits.
    static auto* slots = new ExchangeSlots(kMaxConcurrentExchanges);
    return *slots;
}

}  // namespace zyq::ipc::detail
