#pragma once
// The standard-I/O service: the initialize handshake, then one task per request on the
// runtime's thread pool until the input ends.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "zyq/common/error_chain.hpp"
#include "zyq/common/result.hpp"
#include "zyq/mcp/protocol.hpp"

namespace zyq::mcp {

// How long requests still in progress may take to finish once the input has ended.
inline constexpr std::chrono::seconds DRAIN_PERIOD{5};

// The multi-threaded runtime: an io_context run by a pool of threads until shut down.
class Runtime {
public:
    // Throws when the threads cannot be started.
    explicit Runtime(unsigned threads = std::max(1u, std::thread::hardware_concurrency()));
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() { return ioc_; }
    // Stops the pool and joins its threads; tasks still pending are dropped.
    void shutdown();

private:
    boost::asio::io_context ioc_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
};

// Why the service ended abnormally, as its debug text:
// `ConnectionClosed("initialize request")`, `ExpectedInitializeRequest(...)` or
// `TransportError { context: "...", error: ... }`.
struct ServiceError {
    std::string debug;
};

// Serves MCP on `in_fd`/`out_fd` until the input ends.
Result<void, ServiceError> serve(const McpServer& server, Runtime& runtime, int in_fd, int out_fd,
                                 std::chrono::milliseconds drain_period = DRAIN_PERIOD);

// The program's body: installs the log and serves standard input and output.
Result<void, ErrorChain> mcp_main(Runtime& runtime);

}  // namespace zyq::mcp
