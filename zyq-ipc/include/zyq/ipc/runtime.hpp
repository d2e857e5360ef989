#pragma once
// The companions' multi-threaded runtime: one io_context run by a pool of threads.
//
// Stopping and joining are apart, so that any thread may stop the pool and no thread ever joins
// itself:
// - shutdown() stops the pool; tasks still pending are dropped. Called from outside the pool, it
//   also joins the pool's threads; called from a pool thread, it only stops, and the joining is
//   left to the next shutdown() from outside the pool, at the latest the destructor's. It may be
//   called any number of times, from several threads at once; each call from outside the pool
//   returns once the threads are joined, whichever call joined them.
// - wait() blocks until every pool thread has left the context (after a shutdown() anywhere) and
//   joins nothing, so it may run beside shutdown() on another thread. Not from a pool thread:
//   it would wait for itself (a fatal stop).
// - The destructor is a shutdown(); the owner destroys the runtime outside the pool (from a pool
//   thread it is a fatal stop).
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zyq::ipc {

class Runtime {
public:
    // Starts the pool: the one way a program gets its runtime. When the threads cannot be
    // started, the program ends with the fatal stop "Failed building the Runtime: " and the cause.
    static std::unique_ptr<Runtime> start_or_die(unsigned threads = std::max(1u, std::thread::hardware_concurrency()));

    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() { return ioc_; }
    // Blocks until the pool has stopped (by shutdown() on any thread); joins nothing.
    void wait();
    // Stops the pool; from outside the pool, also joins its threads. See above.
    void shutdown();

private:
    // Throws when the threads cannot be started (after stopping and joining those that were).
    explicit Runtime(unsigned threads);
    void run_pool_thread();
    // A fatal stop when called on a pool thread; `what` names the call.
    void refuse_pool_thread(const char* what);

    boost::asio::io_context ioc_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Under mutex_:
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    unsigned running_ = 0;  // pool threads not yet out of the context
    bool joining_ = false;  // a shutdown() outside the pool has taken the joining on
    bool joined_ = false;
    // Filled by the constructor; afterwards touched only by the one joiner.
    std::vector<std::thread> threads_;
};

}  // namespace zyq::ipc
