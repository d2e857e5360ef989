#pragma once
// A counting semaphore that admits its waiters strictly in the order in which they arrived.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zyq::core {

class FifoSemaphore {
public:
    explicit FifoSemaphore(std::uint64_t permits) : available_(permits) {}
    FifoSemaphore(const FifoSemaphore&) = delete;
    FifoSemaphore& operator=(const FifoSemaphore&) = delete;

    // Takes a ticket and waits until every earlier ticket is served and a permit is free.
    void acquire() {
        std::unique_lock lk(m_);
        const std::uint64_t ticket = next_ticket_++;
        cv_.wait(lk, [&] { return ticket == serving_ && available_ > 0; });
        --available_;
        ++serving_;
        // The next ticket may be admissible too when several permits are free.
        lk.unlock();
        cv_.notify_all();
    }
    void release() {
        {
            std::lock_guard lk(m_);
            ++available_;
        }
        cv_.notify_all();
    }

    // Waiters that hold a ticket and are not admitted yet.
    std::uint64_t waiting() const {
        std::lock_guard lk(m_);
        return next_ticket_ - serving_;
    }

    // Holds one permit for the lifetime of the guard.
    class Permit {
    public:
        explicit Permit(FifoSemaphore& s) : s_(&s) { s_->acquire(); }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { s_->release(); }

    private:
        FifoSemaphore* s_;
    };

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t available_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace zyq::core
