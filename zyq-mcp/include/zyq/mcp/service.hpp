#pragma once
// The standard-I/O service: the initialize handshake, then one task per request on the
// runtime's thread pool until the input ends, and one writer of standard output.
#include <chrono>
#include <cstddef>
#include <string>
#include <variant>

#include "zyq/common/error_base.hpp"
#include "zyq/common/error_chain.hpp"
#include "zyq/common/result.hpp"
#include "zyq/ipc/runtime.hpp"
#include "zyq/mcp/protocol.hpp"
#include "zyq/platform/io_error.hpp"

namespace zyq::mcp {

// How long requests still in progress may take to finish once the input has ended.
inline constexpr std::chrono::seconds kDrainPeriod{5};

// How many tool calls may run at once, each from its start until its answer is written; of them,
// at most ipc::kMaxConcurrentExchanges wait on the application at once. A call read while that
// many run (or wait on the application) waits, in the order read, until one has ended. Reading goes on
// meanwhile, so that a cancellation is still heard, and a request that needs no application is
// answered at once.
inline constexpr std::size_t kMaxRequestsInFlight = 1024;

// How many bytes may be in flight, each with a share for its bookkeeping, twice over: the lines of
// the tool calls read (waiting or running), and the answers not yet written. A call whose line
// would take the lines past this is refused at once as busy. An answer is queued whatever its
// size; while the answers hold this, no call starts (none asks the application for a further
// answer) and the service reads no further until the client has read enough of them, so that a
// client that stops reading is neither read nor answered further, while one that reads is always
// heard and gets every answer. The calls that have already asked the application when the bound
// is reached (ipc::kMaxConcurrentExchanges at most) keep their answers counted in the response
// budget until written, so they wait to read them once it is full.
inline constexpr std::size_t kMaxBytesInFlight = 64 * 1024 * 1024;

struct ServiceErrorCases {
    // The input ended while waiting for `context`.
    struct ConnectionClosed {
        std::string context;
    };
    // The first message was not a request; `message` is its debug form.
    struct ExpectedInitializeRequest {
        std::string message;
    };
    // Writing to the client failed while doing `context`.
    struct TransportError {
        std::string context;
        platform::IoError error;
    };
    using Variant = std::variant<ConnectionClosed, ExpectedInitializeRequest, TransportError>;
};

// Why the service ended abnormally. The program reports it in its debug form.
class ServiceError : public ErrorBase<ServiceError, ServiceErrorCases> {
public:
    using ErrorBase::ErrorBase;

    // `ConnectionClosed("initialize request")`, `ExpectedInitializeRequest(...)` or
    // `TransportError { context: "...", error: ... }`.
    std::string debug() const;
    // The debug form, as the one text of the chain.
    ErrorChain chain() const { return ErrorChain::message(debug()); }
};

// Serves MCP on `in_fd`/`out_fd` until the input ends.
Result<void, ServiceError> serve(const McpServer& server, ipc::Runtime& runtime, int in_fd, int out_fd,
                                 std::chrono::milliseconds drain_period = kDrainPeriod);

// The program's body: serves standard input and output.
Result<void, ErrorChain> mcp_main(ipc::Runtime& runtime);

}  // namespace zyq::mcp
