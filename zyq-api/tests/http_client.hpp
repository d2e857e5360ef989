#pragma once
// A raw HTTP/1.1 client for the server tests: sends exact bytes, reads one answer at a time.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>

namespace zyq::api::test {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct Reply {
    unsigned status = 0;
    http::fields headers;
    std::string body;

    std::string header(http::field f) const {
        auto it = headers.find(f);
        return it == headers.end() ? std::string("(none)") : std::string(it->value());
    }
    // For the headers Beast has no name for, such as X-Content-Type-Options.
    std::string header(std::string_view name) const {
        auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
        return it == headers.end() ? std::string("(none)") : std::string(it->value());
    }
};

// One request as text: the method line, a Host for 127.0.0.1:port unless `headers` set one,
// the given header lines ("Name: value"), Content-Length when there is a body.
inline std::string request_text(std::string_view method, std::string_view target, std::uint16_t port,
                                std::initializer_list<std::string_view> headers = {}, std::string_view body = {},
                                bool with_length = true) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    bool has_host = false;
    for (auto h : headers) has_host = has_host || h.starts_with("Host:") || h.starts_with("host:");
    if (!has_host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (auto h : headers) out += std::string(h) + "\r\n";
    if (with_length && (!body.empty() || method == "POST")) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

class Connection {
public:
    explicit Connection(std::uint16_t port, std::string_view address = "127.0.0.1") : socket_(context_) {
        socket_.connect(tcp::endpoint(boost::asio::ip::make_address(std::string(address)), port));
        // No test may hang on a server that stays silent.
        timeval tv{20, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size())); }

    // Reads one answer; a 1xx interim answer counts as one. `head`: the answer to a HEAD.
    Reply read(bool head = false) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        parser.skip(head);
        http::read(socket_, buffer_, parser);
        Reply r;
        auto msg = parser.release();
        r.status = msg.result_int();
        r.headers = msg.base();
        r.body = std::move(msg.body());
        return r;
    }

    // Sends `bytes` unless the connection breaks or the server takes nothing for 20 s; whether
    // all went out. Unlike send(), it gives up on a server that no longer reads.
    bool try_send(std::string_view bytes) {
        const int fd = socket_.native_handle();
        while (!bytes.empty()) {
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, 20000) != 1) return false;
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Ends the sending side only; answers can still be read.
    void shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }

    Reply exchange(std::string_view bytes, bool head = false) {
        send(bytes);
        return read(head);
    }

    // True when the server closes the connection (end of stream) before sending anything more.
    bool closed_by_server() {
        if (buffer_.size() > 0) return false;
        char c;
        boost::system::error_code ec;
        const auto n = socket_.read_some(boost::asio::buffer(&c, 1), ec);
        return n == 0 && (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset);
    }

private:
    boost::asio::io_context context_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

inline Reply exchange_once(std::uint16_t port, std::string_view bytes, bool head = false) {
    Connection c(port);
    return c.exchange(bytes, head);
}

}  // namespace zyq::api::test
