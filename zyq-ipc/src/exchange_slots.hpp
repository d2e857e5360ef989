#pragma once
// The bound on exchanges in progress at once. Every exchange opens a socket of its own, so a
// client that sends thousands of calls in one burst would otherwise open thousands of sockets,
// run out of descriptors and fail most of them. Calls beyond the bound wait their turn, first
// come first served, and a waiting call can still be cancelled.
#include <utility>  // Boost 1.74's awaitable.hpp needs it before Asio

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "zyq/common/cancellation.hpp"

namespace zyq::ipc::detail {

class ExchangeSlots {
    struct Ticket;
    struct Waiter;
    template <class Handler>
    struct WaiterFor;

public:
    explicit ExchangeSlots(std::size_t capacity) : capacity_(capacity) {}
    ExchangeSlots(const ExchangeSlots&) = delete;
    ExchangeSlots& operator=(const ExchangeSlots&) = delete;

    // Held for the length of one exchange; giving it up hands it to the longest waiter.
    class Slot {
    public:
        Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (owner_) owner_->release();
        }

    private:
        friend class ExchangeSlots;
        explicit Slot(ExchangeSlots* owner) : owner_(owner) {}
        ExchangeSlots* owner_;
    };

    // A slot, once one is free and every earlier waiter has had its turn; nothing when `cancel`
    // fires first. The waiting call resumes on its own executor, whichever thread frees the slot.
    boost::asio::awaitable<std::optional<Slot>> acquire(const CancellationToken& cancel);

    std::size_t in_use() const;
    std::size_t waiting() const;

private:
    bool try_take();
    void enqueue(const std::shared_ptr<Ticket>& ticket, std::unique_ptr<Waiter> waiter);
    void withdraw(const std::shared_ptr<Ticket>& ticket);
    void release();

    const std::size_t capacity_;
    mutable std::mutex m_;
    std::size_t in_use_ = 0;
    std::list<std::shared_ptr<Ticket>> queue_;
};

// The one bound for this process, shared by every caller of the exchange.
ExchangeSlots& exchange_slots();

}  // namespace zyq::ipc::detail
