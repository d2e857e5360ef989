#pragma once
// The companions' multi-threaded runtime: one io_context run by a pool of threads.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zyq/common/result.hpp"

namespace zyq::ipc {

class Runtime {
public:
    // Starts the pool; the text is the cause when its threads cannot be started.
    static Result<std::unique_ptr<Runtime>, std::string> start(
        unsigned threads = std::max(1u, std::thread::hardware_concurrency()));

    // Throws when the threads cannot be started.
    explicit Runtime(unsigned threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() { return ioc_; }
    // Waits until the pool stops (by shutdown() from another thread).
    void wait();
    // Stops the pool and joins its threads; tasks still pending are dropped.
    void shutdown();

private:
    boost::asio::io_context ioc_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace zyq::ipc
