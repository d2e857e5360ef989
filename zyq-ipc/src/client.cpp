/*
 * Runs one IPC exchange. async_send_request returns at once if cancelled, then waits for a slot
 * from exchange_slots. connect_pipe turns the pipe name into a connected descriptor, which goes to
 * an asio local socket, and round_trip writes the request and reads the answer. A cancel callback
 * shuts the descriptor down for as long as the exchange runs. The detail helpers turn error codes,
 * cancellation, budget refusal and silence into IpcError. SilenceWatch shuts the descriptor down
 * when a read waits too long, and decode_response turns the received line into an IpcResponse.
 */
#include "zyq/ipc/client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <exception>
#include <optional>

#include "endpoint.hpp"
#include "exchange_slots.hpp"
#include "round_trip.hpp"
#include "zyq/common/text.hpp"

namespace zyq::ipc {

namespace asio = boost::asio;
using platform::IoError;

std::string IpcError::message() const {
    // EmptyResponse is the one case left after Io and Json, so it needs no test.
    if (auto* io = get<Io>()) return "I/O error: " + io->error.message();
    if (auto* json = get<Json>()) return "JSON error: " + json->error.message;
    return "empty IPC response";
}

namespace detail {

IpcError io_error(const boost::system::error_code& ec) {
    // System-category codes keep their errno, so IoError can derive its kind. Any other category
    // becomes a custom error holding only the code's text.
    if (ec.category() == boost::system::system_category()) return IpcError(IpcError::Io{IoError::from_errno(ec.value())});
    return IpcError(IpcError::Io{IoError::custom(ec.message())});
}

IpcError cancelled_error() { return IpcError(IpcError::Io{IoError::from_errno(ECANCELED)}); }

// With a budget of kProcessResponseBudget (4 × 67108864), the text reads "... more than 268435456
// bytes".
IpcError over_budget_error(const ResponseBudget& budget) {
    return IpcError(IpcError::Io{IoError::custom(
        platform::IoErrorKind::OutOfMemory,
        "IPC responses in progress would hold more than " + std::to_string(budget.capacity()) + " bytes")});
}

namespace {
// Stored as a millisecond count in an atomic, so set_silence_limit may change it from any thread.
// It starts at 30000.
std::atomic<std::chrono::milliseconds::rep> silence_limit_ms{std::chrono::milliseconds(kSilenceLimit).count()};
}  // namespace

std::chrono::milliseconds silence_limit() { return std::chrono::milliseconds(silence_limit_ms.load()); }

void set_silence_limit(std::chrono::milliseconds limit) { silence_limit_ms.store(limit.count()); }

IpcError silence_error(std::chrono::milliseconds limit) {
    // Whole seconds print as seconds, anything else as milliseconds: 30000 gives "30 s", 1500
    // gives "1500 ms" and 0 gives "0 s".
    const std::string length = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                                          : std::to_string(limit.count()) + " ms";
    return IpcError(IpcError::Io{IoError::custom(platform::IoErrorKind::TimedOut,
                                                  "IPC response timed out: the application sent nothing for " + length)});
}

SilenceWatch::SilenceWatch(const asio::any_io_executor& executor, int fd, std::chrono::milliseconds limit)
    : state_(std::make_shared<State>()), limit_(limit), timer_(executor) {
    state_->fd = fd;
}

void SilenceWatch::arm() {
    std::uint64_t arming;
    {
        std::lock_guard lock(state_->m);
        // Each arm gets a new number. A handler from an earlier arm carries an older number and
        // does nothing, even if the watch is armed again.
        arming = ++state_->arming;
        state_->armed = true;
    }
    // Resetting the expiry cancels any wait still pending, and that handler then gets an error
    // code and returns.
    timer_.expires_after(limit_);
    timer_.async_wait([state = state_, arming](const boost::system::error_code& ec) {
        if (ec) return;
        std::lock_guard lock(state->m);
        // A timer that expired just as its read ended, or one of an earlier read, finds the
        // watch disarmed or armed anew: the read it was set for is over.
        if (!state->armed || state->arming != arming) return;
        // Set before the shutdown, so a read that then fails can be told apart from other failures
        // by fired().
        state->fired = true;
        ::shutdown(state->fd, SHUT_RDWR);
    });
}

void SilenceWatch::disarm() {
    {
        std::lock_guard lock(state_->m);
        // Cleared under the lock before cancelling, so a handler already queued without an error
        // still finds the watch disarmed.
        state_->armed = false;
    }
    timer_.cancel();
}

bool SilenceWatch::fired() const {
    std::lock_guard lock(state_->m);
    return state_->fired;
}

IpcResult decode_response(std::string_view line) {
    // Emptiness is checked before trimming: a line of only white space goes on to the parser
    // instead of becoming EmptyResponse.
    if (line.empty()) return make_err(IpcError(IpcError::EmptyResponse{}));
    // Bad UTF-8 is reported as an I/O error of kind InvalidData, not as a JSON error.
    if (auto bad = text::check_utf8(line))
        return make_err(IpcError(IpcError::Io{IoError::custom(platform::IoErrorKind::InvalidData, bad->message())}));
    auto parsed = parse_response(text::trim(line));
    if (!parsed) return make_err(IpcError(IpcError::Json{std::move(parsed).error()}));
    return std::move(parsed).value();
}

}  // namespace detail

namespace {

// Shuts the connection down when `cancel` fires: safe from any thread while the descriptor is
// open, and it ends a pending connect, write or read at once. The descriptor itself is closed
// by its owner, after this registration is gone.
CancelCallback shut_down_on_cancel(const CancellationToken& cancel, int fd) {
    return cancel.on_cancel([fd] { ::shutdown(fd, SHUT_RDWR); });
}

asio::awaitable<IpcResult> send_pipe_request(std::string_view name, const IpcRequest& request,
                                             const CancellationToken& cancel, BudgetShare* share) {
    auto fd = detail::connect_pipe(detail::pipe_path(name));
    if (!fd) co_return make_err(IpcError(IpcError::Io{std::move(fd).error()}));
    asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // The error-code overload does not throw. On failure the UniqueFd still owns the descriptor
    // and closes it on return.
    socket.assign(asio::local::stream_protocol(), fd->get(), ec);
    if (ec) co_return make_err(detail::io_error(ec));
    (void)fd->release();  // the socket owns it now
    // Declared after the socket, so it is destroyed first: the callback is removed before the
    // socket closes the descriptor.
    const auto on_cancel = shut_down_on_cancel(cancel, socket.native_handle());
    co_return co_await detail::round_trip(socket, request, cancel, share);
}

}  // namespace

asio::awaitable<IpcResult> async_send_request(IpcEndpoint endpoint, IpcRequest request, CancellationToken cancel,
                                              std::shared_ptr<BudgetShare> share) {
    // Checked first so that an already-cancelled call never waits for a slot.
    if (cancel.is_cancelled()) co_return make_err(detail::cancelled_error());
    // The slot lives until the coroutine returns, covering the connect, the write and the read.
    const auto slot = co_await detail::exchange_slots().acquire(cancel);
    if (!slot) co_return make_err(detail::cancelled_error());
    // The endpoint and share live in the coroutine frame, so the name view and the raw share
    // pointer stay valid for the whole round trip.
    if (const auto* pipe = std::get_if<NamedPipe>(&endpoint))
        co_return co_await send_pipe_request(pipe->name, request, cancel, share.get());
    co_return co_await send_pipe_request(DEFAULT_PIPE_NAME, request, cancel, share.get());
}

IpcResult send_request(const IpcEndpoint& endpoint, const IpcRequest& request, CancellationToken cancel) {
    asio::io_context context;
    std::optional<IpcResult> result;
    std::exception_ptr failure;
    // The lambdas capture by reference; context.run() returns only when the coroutine has ended,
    // so these locals outlive it.
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> { result.emplace(co_await async_send_request(endpoint, request, cancel)); },
        [&](std::exception_ptr e) { failure = e; });
    context.run();
    // An escaping exception is rethrown here. Otherwise the coroutine completed and set result.
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace zyq::ipc
