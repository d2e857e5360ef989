#include "zyq/ipc/runtime.hpp"

#include <exception>
#include <string>

#include "zyq/common/program.hpp"

namespace zyq::ipc {

std::unique_ptr<Runtime> Runtime::start_or_die(unsigned threads) {
    try {
        return std::unique_ptr<Runtime>(new Runtime(threads));
    } catch (const std::exception& e) {
        fatal(std::string("Failed building the Runtime: ") + e.what());
    }
}

Runtime::Runtime(unsigned threads) : guard_(boost::asio::make_work_guard(ioc_)) {
    try {
        threads_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) {
            {
                std::lock_guard lock(mutex_);
                ++running_;
            }
            try {
                threads_.emplace_back([this] { run_pool_thread(); });
            } catch (...) {
                std::lock_guard lock(mutex_);
                --running_;
                throw;
            }
        }
    } catch (...) {
        shutdown();
        throw;
    }
}

Runtime::~Runtime() {
    refuse_pool_thread("destroyed");
    shutdown();
}

// A pool thread would wait for itself, or destroy the context it runs in: a programming error,
// stopped loudly instead of hanging.
void Runtime::refuse_pool_thread(const char* what) {
    if (ioc_.get_executor().running_in_this_thread())
        fatal(std::string("Runtime: ") + what + " on a thread of its own pool");
}

void Runtime::run_pool_thread() {
    ioc_.run();
    {
        std::lock_guard lock(mutex_);
        --running_;
    }
    // The runtime outlives this call: its destructor joins this thread first.
    changed_.notify_all();
}

void Runtime::wait() {
    refuse_pool_thread("wait called");
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return running_ == 0; });
}

void Runtime::shutdown() {
    {
        std::lock_guard lock(mutex_);
        guard_.reset();
    }
    ioc_.stop();
    // A pool thread cannot join itself; whoever next shuts down from outside the pool joins.
    if (ioc_.get_executor().running_in_this_thread()) return;
    {
        std::unique_lock lock(mutex_);
        if (joining_) {
            changed_.wait(lock, [this] { return joined_; });
            return;
        }
        joining_ = true;
    }
    for (auto& t : threads_) t.join();
    {
        std::lock_guard lock(mutex_);
        joined_ = true;
    }
    changed_.notify_all();
}

}  // namespace zyq::ipc
