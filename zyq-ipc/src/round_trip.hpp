#pragma once
// One line out, one line back, over any connected Asio byte stream.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zyq/ipc/client.hpp"

namespace zyq::ipc::detail {

// A response line longer than this (without its line feed) is refused rather than held in memory.
inline constexpr std::size_t kMaxResponseLine = 64 * 1024 * 1024;

IpcError io_error(const boost::system::error_code& ec);
IpcError cancelled_error();
// The exchange's last steps on the line as read: empty check, UTF-8 check, trim, parse.
IpcResult decode_response(std::string_view line);

// Writes the request line, reads the response line and parses it. `reset_is_end`: a reset
// connection counts as the end of the stream (a Unix socket whose server closed without reading
// all we sent is reset, as the pipe is broken on the original system). `cancel` is checked after
// each step; whoever cancels it shuts the connection down so a pending step ends at once.
template <class Stream>
boost::asio::awaitable<IpcResult> round_trip(Stream& stream, const IpcRequest& request, bool reset_is_end,
                                             const CancellationToken& cancel) {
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
    std::vector<char> line;
    std::array<char, 8192> buf;
    for (;;) {
        const std::size_t n =
            co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (cancel.is_cancelled()) co_return make_err(cancelled_error());
        const std::string_view got(buf.data(), n);
        const auto lf = got.find('\n');
        const std::size_t text = lf == std::string_view::npos ? n : lf;  // without the line feed
        if (line.size() + text > kMaxResponseLine)
            co_return make_err(IpcError(IpcError::Io{platform::IoError::custom(
                platform::IoErrorKind::InvalidData,
                "IPC response line longer than " + std::to_string(kMaxResponseLine) + " bytes")}));
        const std::size_t take = lf == std::string_view::npos ? n : lf + 1;
        if (line.size() + take > line.capacity())
            line.reserve(std::min(std::max(line.capacity() * 2, line.size() + take), kMaxResponseLine + 1));
        line.insert(line.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(take));
        if (lf != std::string_view::npos) break;
        if (ec) {
            if (ec == asio::error::eof) break;
            if (reset_is_end && ec == asio::error::connection_reset) break;
            co_return make_err(io_error(ec));
        }
    }
    co_return decode_response(std::string_view(line.data(), line.size()));
}

}  // namespace zyq::ipc::detail
