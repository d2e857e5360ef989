/*
 * Frames native-messaging traffic on file descriptors, where each message is a 4-byte
 * little-endian length followed by that many body bytes. relay_messages loops: it reads one frame,
 * parses it as a browser request, forwards a valid request to the app over IPC, and writes exactly
 * one reply frame before reading the next. A clean end of input ends the loop with success. Any
 * other read or write failure returns that error. The no-argument overload binds the loop to
 * standard input, standard output and the default pipe endpoint.
 */
#include "zyq/browser_host/relay.hpp"

#include <unistd.h>

#include <array>
#include <limits>

#include "zyq/browser_host/browser_request.hpp"
#include "zyq/browser_host/native_reply.hpp"
#include "zyq/platform/fd.hpp"

namespace zyq::browser_host {

using platform::IoError;
using platform::IoErrorKind;

// Gives an empty optional when input ends, the body when a whole frame was read, and an error
// otherwise.
Result<std::optional<std::string>, IoError> read_message(int fd) {
    std::array<unsigned char, 4> prefix{};
    if (auto r = platform::read_exact(fd, prefix.data(), prefix.size()); !r) {
        // The browser closing our input, even within a length prefix, is the normal end.
        if (r.error().kind() == IoErrorKind::UnexpectedEof) return std::optional<std::string>{};
        return make_err(std::move(r.error()));
    }
    // Assembles the length least significant byte first, so bytes 05 00 00 00 give 5.
    const std::uint32_t len = std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 |
                              std::uint32_t{prefix[2]} << 16 | std::uint32_t{prefix[3]} << 24;
    // The check comes before the body is allocated, so a bad prefix never causes an allocation of
    // that size.
    if (len > MAX_MESSAGE_LEN)
        return make_err(IoError::custom(IoErrorKind::InvalidData, "native message exceeds 16 MiB limit"));
    std::string body(len, '\0');
    // Unlike the prefix, a body cut short by end of input is passed on as an error.
    if (auto r = platform::read_exact(fd, body.data(), body.size()); !r) return make_err(std::move(r.error()));
    return std::optional<std::string>(std::move(body));
}

Result<void, IoError> write_message(int fd, std::string_view body) {
    if (body.size() > std::numeric_limits<std::uint32_t>::max())
        return make_err(IoError::custom(IoErrorKind::InvalidInput, "message too large"));
    const auto len = static_cast<std::uint32_t>(body.size());
    const std::array<unsigned char, 4> prefix{static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                                              static_cast<unsigned char>(len >> 16),
                                              static_cast<unsigned char>(len >> 24)};
    if (auto w = platform::write_all(fd, prefix.data(), prefix.size()); !w) return w;
    return platform::write_all(fd, body);
}

Result<void, IoError> relay_messages(int in, int out, const ipc::IpcEndpoint& endpoint) {
    for (;;) {
        auto message = read_message(in);
        if (!message) return make_err(std::move(message.error()));
        if (!*message) return {};

        NativeReply reply;
        {
            auto request = read_browser_request(**message);
            // A body that cannot be read as a request gets an error reply, and the loop goes on to
            // the next message.
            if (!request) reply = invalid_request_reply(request.error().message);
            else reply = reply_for_response(ipc::send_request(endpoint, to_ipc_request(*request)));
            message->reset();  // the body is not needed for the reply: give its memory back now
        }
        if (auto w = write_message(out, serialize_reply(reply)); !w) return w;
    }
}

Result<void, IoError> relay_messages() { return relay_messages(STDIN_FILENO, STDOUT_FILENO, ipc::DefaultPipe{}); }

}  // namespace zyq::browser_host
