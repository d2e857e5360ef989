#pragma once
// One exchange with the desktop application: connect, write one request line, read one
// response line, close. Every call is its own connection; nothing is shared between calls.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "zyq/common/cancellation.hpp"
#include "zyq/common/error_base.hpp"
#include "zyq/common/result.hpp"
#include "zyq/ipc/messages.hpp"
#include "zyq/ipc/response_budget.hpp"
#include "zyq/platform/io_error.hpp"

namespace zyq::ipc {

inline constexpr std::string_view DEFAULT_PIPE_NAME = "zyq-download-manager";
// Two backslashes, a dot, a backslash, "pipe" and a backslash.
inline constexpr std::string_view PIPE_PATH_PREFIX = "\\\\.\\pipe\\";

// Exchanges in progress at once in this process; later calls wait for one to end. Each holds
// one socket, and in zyq_api one HTTP connection besides, so twice this stays at half of the
// usual soft descriptor limit of 1024, leaving the rest to the server's own connections and
// files should the limit not be raised. The application serves few calls at a time anyway.
inline constexpr std::size_t kMaxConcurrentExchanges = 256;

// How long an exchange waits for the application's next bytes while it reads the answer: an
// application that accepted the connection and then sends nothing for this long is taken to be
// stuck, and the exchange fails. Counted afresh from every byte received, so an answer that keeps
// coming is never cut, however long it takes in all.
inline constexpr std::chrono::seconds kSilenceLimit{30};

struct DefaultPipe {};
struct NamedPipe {
    std::string name;  // a bare name or a full pipe path
};
using IpcEndpoint = std::variant<DefaultPipe, NamedPipe>;

struct IpcErrorCases {
    struct Io {
        platform::IoError error;
    };
    struct Json {
        ResponseParseError error;
    };
    struct EmptyResponse {};
    using Variant = std::variant<Io, Json, EmptyResponse>;
};

// Why an exchange failed.
class IpcError : public ErrorBase<IpcError, IpcErrorCases> {
public:
    using ErrorBase::ErrorBase;

    // "I/O error: {}", "JSON error: {}" or "empty IPC response".
    std::string message() const;
};

using IpcResult = Result<IpcResponse, IpcError>;

// The exchange as a coroutine on the caller's executor. When `cancel` fires, the connection
// closes at once and the call ends (with an I/O error that nobody is expected to read).
// The endpoint and request are taken by value, so the awaitable may outlive the caller's copies
// (as when it is handed to co_spawn). No thread is used: many calls may wait at once.
//
// On this system the pipe "\\.\pipe\NAME" is the Unix socket NAME in this user's runtime folder
// ($XDG_RUNTIME_DIR, else /run/user/<uid>, else /tmp/zyq-<uid>); a folder that is not a private
// folder of ours, or a link in the socket's place, is an I/O error that says so. Opening it never waits: no free instance
// (a full listen queue) is an I/O error at once. A server running as another user (root
// included) is refused with an I/O error that names the socket and the server's uid. A response
// line longer than 64 MiB is an I/O error. While the call reads the answer, kSilenceLimit without
// a byte from the application ends it with an I/O error of kind TimedOut ("IPC response timed
// out: the application sent nothing for 30 s"); waiting for a slot, below, does not count.
//
// At most kMaxConcurrentExchanges calls of the process hold a connection at once; the others
// wait, first come first served, before opening theirs. Cancelling a waiting call ends it at
// once without a connection.
//
// With a `share` of the process's budget, the response line's memory is taken into it as the
// line grows, and once the line has ended, four times the line's length: the line while it is
// parsed, the answer and what the caller builds from it. A line that needs more than the budget
// has left waits for room, oldest share first (a wait that is not timed); one that could never fit,
// or whose share is refused so that older ones can go on, is an I/O error. The caller keeps the
// share until it is done with the answer (its own copy of the pointer); dropping the share gives
// the bytes back.
boost::asio::awaitable<IpcResult> async_send_request(IpcEndpoint endpoint, IpcRequest request,
                                                     CancellationToken cancel = {},
                                                     std::shared_ptr<BudgetShare> share = nullptr);

// The same exchange, blocking: runs `async_send_request` on a private io_context.
IpcResult send_request(const IpcEndpoint& endpoint, const IpcRequest& request, CancellationToken cancel = {});

}  // namespace zyq::ipc
