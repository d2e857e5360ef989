#pragma once
// One line out, one line back, over any connected Asio byte stream.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <cstddef>
#include <string>

#include "zyq/ipc/client.hpp"

namespace zyq::ipc::detail {

// A response line longer than this (without its line feed) is refused rather than held in memory.
inline constexpr std::size_t MAX_RESPONSE_LINE = 64 * 1024 * 1024;

IpcError io_error(const boost::system::error_code& ec);
IpcError cancelled_error();
// The exchange's last steps on the line as read: empty check, UTF-8 check, trim, parse.
IpcResult decode_response(const std::string& line);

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

    std::string line;
    std::array<char, 8192> buf;
    for (;;) {
        const std::size_t n =
            co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (cancel.is_cancelled()) co_return make_err(cancelled_error());
        const std::string_view got(buf.data(), n);
        const auto lf = got.find('\n');
        line.append(got.substr(0, lf == std::string_view::npos ? n : lf + 1));
        if (line.size() - (lf == std::string_view::npos ? 0 : 1) > MAX_RESPONSE_LINE)
            co_return make_err(IpcError::io(platform::IoError::custom(
                platform::IoErrorKind::InvalidData,
                "IPC response line longer than " + std::to_string(MAX_RESPONSE_LINE) + " bytes")));
        if (lf != std::string_view::npos) break;
        if (ec) {
            if (ec == asio::error::eof) break;
            if (reset_is_end && ec == asio::error::connection_reset) break;
            co_return make_err(io_error(ec));
        }
    }
    co_return decode_response(line);
}

}  // namespace zyq::ipc::detail
