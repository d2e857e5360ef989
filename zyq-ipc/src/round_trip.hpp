#pragma once
// One line out, one line back, over any connected Asio byte stream.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zyq/ipc/client.hpp"
#include "zyq/ipc/response_budget.hpp"

namespace zyq::ipc::detail {

IpcError io_error(const boost::system::error_code& ec);
IpcError cancelled_error();
// The exchange's last steps on the line as read: empty check, UTF-8 check, trim, parse.
IpcResult decode_response(std::string_view line);
// The failure of an exchange whose line would take more than what is left of `budget`.
IpcError over_budget_error(const ResponseBudget& budget);

// How long an exchange waits for the application's next bytes: kSilenceLimit, unless a test
// set another.
std::chrono::milliseconds silence_limit();
// A test seam: the limit for the exchanges that start from now on (kSilenceLimit restores it).
void set_silence_limit(std::chrono::milliseconds limit);
// The failure of an exchange whose application sent nothing for `limit`.
IpcError silence_error(std::chrono::milliseconds limit);

// Ends a read that waits longer than `limit`: when the limit passes with the read still pending,
// the watch shuts the connection down, which ends the read at once, and remembers that it did.
// It runs only from arm() to disarm(), around each read, so the time spent anywhere else never
// counts. Its timer may fire on another thread of the executor; once disarm() has returned
// (the destructor disarms), the descriptor is never touched again, so its owner may close it.
class SilenceWatch {
public:
    SilenceWatch(const boost::asio::any_io_executor& executor, int fd, std::chrono::milliseconds limit);
    ~SilenceWatch() { disarm(); }
    SilenceWatch(const SilenceWatch&) = delete;
    SilenceWatch& operator=(const SilenceWatch&) = delete;

    void arm();
    void disarm();
    // Whether the limit passed while a read was pending.
    bool fired() const;
    std::chrono::milliseconds limit() const { return limit_; }

private:
    struct State {
        std::mutex m;
        int fd;
        std::uint64_t arming = 0;  // counts arm(); a timer of an earlier one does nothing
        bool armed = false;
        bool fired = false;
    };
    std::shared_ptr<State> state_;
    std::chrono::milliseconds limit_;
    boost::asio::steady_timer timer_;
};

// Writes the request line, reads the response line and parses it. A reset connection counts as
// the end of the stream: a Unix socket whose server closed without reading all we sent is reset,
// and what it wrote before closing is still its answer. `cancel` is checked after each step;
// whoever cancels it shuts the connection down so a pending step ends at once. A read that gets
// nothing for silence_limit() ends the exchange (the wait starts afresh with every read). With a
// `share`, the line's memory is taken into it as the line grows, and kAnswerShare times the line
// once it has ended, waiting for room while other exchanges hold it (a wait that is not timed);
// the share stays with the caller. An exchange refused its share gives it back at once, with the
// line.
template <class Stream>
boost::asio::awaitable<IpcResult> round_trip(Stream& stream, const IpcRequest& request, const CancellationToken& cancel,
                                             BudgetShare* share = nullptr) {
    namespace asio = boost::asio;
    std::string out = serialize_request(request);
    out.push_back('\n');

    boost::system::error_code ec;
    co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    if (cancel.is_cancelled()) co_return make_err(cancelled_error());
    if (ec) co_return make_err(io_error(ec));

    // Grown by hand, never past the longest line that is accepted and its line feed: a peer
    // that never ends its line holds at most that and one read buffer of our memory (a
    // string's own growth would double past it).
    BudgetShare unbounded(nullptr);
    if (share == nullptr) share = &unbounded;
    std::vector<char> line;
    std::array<char, 8192> buf;
    SilenceWatch silence(stream.get_executor(), stream.native_handle(), silence_limit());
    for (;;) {
        silence.arm();
        const std::size_t n =
            co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        silence.disarm();
        if (cancel.is_cancelled()) co_return make_err(cancelled_error());
        if (silence.fired()) co_return make_err(silence_error(silence.limit()));
        const std::string_view got(buf.data(), n);
        const auto lf = got.find('\n');
        const std::size_t text = lf == std::string_view::npos ? n : lf;  // without the line feed
        if (line.size() + text > kMaxResponseLine)
            co_return make_err(IpcError(IpcError::Io{platform::IoError::custom(
                platform::IoErrorKind::InvalidData,
                "IPC response line longer than " + std::to_string(kMaxResponseLine) + " bytes")}));
        const std::size_t take = lf == std::string_view::npos ? n : lf + 1;
        if (const std::size_t need = line.size() + take; need > line.capacity()) {
            // Doubled, or as much of that as the budget has left (and at least what this read
            // needs), so a line near the budget is not copied at every read.
            const std::size_t grown = co_await share->async_grow(
                need, std::min(std::max(line.capacity() * 2, need), kMaxResponseLine + 1), cancel);
            if (cancel.is_cancelled()) co_return make_err(cancelled_error());
            if (grown == 0) {
                std::vector<char>().swap(line);
                share->release();
                co_return make_err(over_budget_error(*share->budget()));
            }
            line.reserve(grown);
        }
        line.insert(line.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(take));
        if (lf != std::string_view::npos) break;
        if (ec) {
            if (ec == asio::error::eof || ec == asio::error::connection_reset) break;
            co_return make_err(io_error(ec));
        }
    }
    const std::size_t text = line.size() - (!line.empty() && line.back() == '\n' ? 1 : 0);
    if (const std::size_t answer = kAnswerShare * text; answer > 0) {
        const std::size_t grown = co_await share->async_grow(answer, answer, cancel);
        if (cancel.is_cancelled()) co_return make_err(cancelled_error());
        if (grown == 0) {
            std::vector<char>().swap(line);
            share->release();
            co_return make_err(over_budget_error(*share->budget()));
        }
    }
    co_return decode_response(std::string_view(line.data(), line.size()));
}

}  // namespace zyq::ipc::detail
