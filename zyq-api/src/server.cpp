#include "zyq/api/server.hpp"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "zyq/api/handlers.hpp"
#include "zyq/api/router.hpp"
#include "zyq/common/cancellation.hpp"
#include "zyq/common/log.hpp"
#include "zyq/common/text.hpp"

namespace zyq::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// How long a refused connection is drained of a body it was already sending, so that the
// client reads our answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);

constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

// The largest request head read. Browsers send every cookie of the host, whatever its port, so
// other local web apps can push a head well past 8 KiB.
constexpr std::uint32_t kHeadLimit = 64 * 1024;

Method method_of(http::verb verb) {
    switch (verb) {
    case http::verb::get: return Method::Get;
    case http::verb::head: return Method::Head;
    case http::verb::post: return Method::Post;
    case http::verb::put: return Method::Put;
    case http::verb::delete_: return Method::Delete;
    case http::verb::patch: return Method::Patch;
    case http::verb::options: return Method::Options;
    default: return Method::Other;
    }
}

template <class Fields>
std::optional<std::string_view> first_value(const Fields& fields, http::field name) {
    const auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), written without the locale.
std::string http_date(std::time_t now) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    ::gmtime_r(&now, &t);
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                  kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return out;
}

// Takes the answer: its body goes into the response, not a copy of it, and with it what it holds
// of the budget, given back once written.
asio::awaitable<bool> write_answer(beast::tcp_stream& stream, Answer answer, unsigned version,
                                   bool head_only, bool keep_alive) {
    http::response_header<> header;
    header.version(version);
    header.result(answer.status);
    if (!answer.content_type.empty()) header.set(http::field::content_type, answer.content_type);
    if (!answer.allow.empty()) header.set(http::field::allow, answer.allow);
    header.set(http::field::date, http_date(std::time(nullptr)));
    if (answer.status == 401) header.set(http::field::www_authenticate, "Bearer");
    // No answer is ever to be read as another type than the one it declares (a text answer
    // that echoes a request as script or style, say).
    header.set("X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : answer.headers) header.set(name, value);
    beast::error_code ec;
    if (head_only) {
        http::response<http::empty_body> res(std::move(header));
        res.keep_alive(keep_alive);
        res.content_length(answer.body.size());
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    } else {
        http::response<http::string_body> res(std::move(header), std::move(answer.body));
        res.keep_alive(keep_alive);
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return !ec;
}

// Stops sending and reads what the client still sends for a little while, then closes.
asio::awaitable<void> linger_and_close(beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(kLingerTime);
    std::array<char, 16384> sink;
    while (!ec) {
        co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }
    stream.socket().close(ec);
}

// Reads and drops a body that the route does not use, under the same limit as a body that is
// read. The read's error, if any.
asio::awaitable<beast::error_code> discard_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                http::request_parser<http::empty_body>& head) {
    beast::error_code ec;
    if (const auto length = head.content_length(); length && *length > kBodyLimit) {
        co_return beast::error_code(http::error::body_limit);
    }
    http::request_parser<http::buffer_body> parser(std::move(head));
    parser.body_limit(kBodyLimit);
    std::array<char, 16384> sink;
    while (!parser.is_done()) {
        parser.get().body().data = sink.data();
        parser.get().body().size = sink.size();
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return ec;
    }
    co_return ec;
}

// Waits until the next request's first byte is in `buffer`, dropping the empty lines that a
// client may send before a request line (some send CRLF after a body).
asio::awaitable<void> skip_empty_lines(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       beast::error_code& ec) {
    for (;;) {
        const auto data = buffer.data();
        const std::string_view got(static_cast<const char*>(data.data()), data.size());
        if (got.starts_with("\r\n")) {
            buffer.consume(2);
            continue;
        }
        if (got.starts_with('\n')) {
            buffer.consume(1);
            continue;
        }
        if (!got.empty() && got != "\r") co_return;
        const std::size_t n = co_await stream.async_read_some(buffer.prepare(4096),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        buffer.commit(n);
        if (ec) co_return;
    }
}

// What may follow a request while its exchange waits: at most one more request, as large as the
// server reads one.
constexpr std::size_t kFollowLimit = kHeadLimit + kBodyLimit;

// The outcome of an exchange run while its client was watched.
struct Relayed {
    std::optional<Answer> answer;  // none when the client has gone
    bool dropped = false;          // bytes after the request were dropped: the connection ends after the answer
};

// Runs one exchange with the desktop application while watching the client's connection. A
// client that goes away cancels the exchange, so its IPC connection closes at once instead of
// waiting on an application that may never answer. Bytes that the client sends meanwhile (a
// pipelined request) are moved into `buffer`, up to the largest head, where the next request's
// read finds them. What comes after that is read and dropped, so that a client that leaves is
// still seen whatever it queued; more than kFollowLimit is no client waiting for its answer, and
// counts as gone.
asio::awaitable<Relayed> exchange_while_connected(
    beast::tcp_stream& stream, beast::flat_buffer& buffer,
    const std::function<asio::awaitable<Answer>(CancellationToken)>& exchange) {
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket& socket = stream.socket();
    CancellationToken cancel;
    std::optional<Answer> answer;
    std::exception_ptr failure;
    bool finished = false;
    asio::steady_timer finish_signal(executor, asio::steady_timer::time_point::max());
    // The exchange runs on this connection's strand, so its completion and this watch never overlap.
    asio::co_spawn(executor, exchange(cancel), [&](std::exception_ptr e, Answer a) {
        failure = e;
        answer = std::move(a);
        finished = true;
        finish_signal.cancel();
        beast::error_code ignored;
        socket.cancel(ignored);
    });
    std::size_t followed = 0;  // bytes read meanwhile, kept or dropped
    bool dropped = false;
    std::array<char, 16384> sink;
    bool client_gone = false;
    while (!finished) {
        beast::error_code ec;
        if (client_gone) {
            co_await finish_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (finished) break;
        if (!ec) {
            const bool keep = buffer.size() < kHeadLimit;
            const auto space = keep ? buffer.prepare(std::min<std::size_t>(kHeadLimit - buffer.size(), sink.size()))
                                    : asio::buffer(sink);
            const ssize_t n = ::recv(socket.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
            if (n > 0) {
                if (keep) {
                    buffer.commit(static_cast<std::size_t>(n));
                } else {
                    dropped = true;
                }
                followed += static_cast<std::size_t>(n);
                if (followed <= kFollowLimit) continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                continue;
            }
        }
        // End of stream, a broken connection, or too much sent: nobody is left to read the answer.
        client_gone = true;
        cancel.cancel();
    }
    if (failure) std::rethrow_exception(failure);
    if (client_gone) co_return Relayed{};
    co_return Relayed{std::move(answer), dropped};
}

// What one request comes to: the answer, and whether the connection must close after it.
struct Reply {
    Answer answer;
    bool close = false;
    bool client_gone = false;  // the client left while the exchange waited: nothing to send
};

Answer bare(unsigned status, std::string_view allow = {}) { return Answer{status, {}, {}, std::string(allow), {}, {}}; }

asio::awaitable<Reply> relayed(beast::tcp_stream& stream, beast::flat_buffer& buffer, bool close,
                               const std::function<asio::awaitable<Answer>(CancellationToken)>& exchange) {
    // The application's time is not the client's: the request deadline stops here, and the
    // answer's write gets its own.
    stream.expires_never();
    auto outcome = co_await exchange_while_connected(stream, buffer, exchange);
    if (!outcome.answer) co_return Reply{{}, true, true};
    co_return Reply{std::move(*outcome.answer), close || outcome.dropped};
}

// A request whose framing the server cannot trust is refused before anything else: an HTTP/1.1
// request without exactly one Host, and a transfer coding other than chunked alone (any other
// would leave the body's end unknown).
std::optional<Reply> framing_refusal(const http::request_parser<http::empty_body>& head) {
    const auto& req = head.get();
    const auto hosts = req.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && req.version() == 11)) return Reply{bare(400), true};
    if (const auto coding = first_value(req, http::field::transfer_encoding)) {
        if (!text::ascii_iequals(*coding, "chunked")) {
            return Reply{text_answer(501, "transfer coding not supported"), true};
        }
    }
    return std::nullopt;
}

// Takes the request apart in the order the routes fix: origin and host, route, then the
// route's own inputs (id or JSON body), then the token, then the one IPC exchange.
asio::awaitable<Reply> answer_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      http::request_parser<http::empty_body>& head, const AppState& state,
                                      const HostRule& host_rule, std::optional<Route>& matched) {
    const auto& req = head.get();
    const bool body_pending = !head.is_done();
    const bool expects_continue = beast::iequals(req[http::field::expect], "100-continue");

    if (auto refusal = check_request_origin(first_value(req, http::field::host), first_value(req, http::field::origin),
                                            host_rule)) {
        co_return Reply{std::move(*refusal), body_pending};
    }

    const auto routed = match_route(method_of(req.method()), std::string_view(req.target().data(), req.target().size()));
    if (std::holds_alternative<NotFound>(routed)) co_return Reply{bare(404), body_pending};
    if (const auto* refused = std::get_if<MethodNotAllowed>(&routed)) {
        co_return Reply{bare(405, refused->allow), body_pending};
    }
    const Route route = std::get<Matched>(routed).route;
    matched = route;
    // Copied: the target goes with the parser when a body is read or dropped.
    const std::string raw_id(std::get<Matched>(routed).raw_id);
    const std::optional<std::string> authorization = [&]() -> std::optional<std::string> {
        auto v = first_value(req, http::field::authorization);
        return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    }();

    if (route == Route::Add) {
        if (!is_json_content_type(first_value(req, http::field::content_type))) {
            co_return Reply{unsupported_media_type(), body_pending};
        }
        if (const auto length = head.content_length(); length && *length > kBodyLimit) {
            co_return Reply{body_too_large(), true};
        }
        beast::error_code ec;
        if (expects_continue && body_pending) {
            http::response<http::empty_body> go_on(http::status::continue_, 11);
            co_await http::async_write(stream, go_on, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return Reply{bare(400), true};
        }
        http::request_parser<http::string_body> parser(std::move(head));
        parser.body_limit(kBodyLimit);
        if (!parser.is_done()) {
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec == http::error::body_limit) co_return Reply{body_too_large(), true};
        if (ec) co_return Reply{body_unreadable(ec.message()), true};
        auto request = parse_add_request(parser.get().body());
        if (!request) co_return Reply{std::move(request.error())};
        if (auto rejection = check_bearer(state.token, authorization)) co_return Reply{std::move(*rejection)};
        co_return co_await relayed(stream, buffer, false, [&](CancellationToken cancel) {
            return send_action(state, std::move(*request), std::move(cancel));
        });
    }

    // The other routes never use a body. One announced with Expect is refused by not asking
    // for it: the answer goes out at once and the connection closes.
    bool close = false;
    if (body_pending) {
        if (expects_continue) {
            close = true;
        } else if (const auto ec = co_await discard_body(stream, buffer, head)) {
            co_return Reply{ec == http::error::body_limit ? body_too_large() : bare(400), true};
        }
    }

    switch (route) {
    case Route::Dashboard: co_return Reply{dashboard_answer(), close};
    case Route::Health: co_return Reply{health_answer(), close};
    case Route::List: {
        if (auto rejection = check_bearer(state.token, authorization)) co_return Reply{std::move(*rejection), close};
        co_return co_await relayed(stream, buffer, close,
                                   [&](CancellationToken cancel) { return send_list(state, std::move(cancel)); });
    }
    default: break;
    }

    auto id = decode_id(raw_id);
    if (!id) co_return Reply{std::move(id.error()), close};
    if (auto rejection = check_bearer(state.token, authorization)) co_return Reply{std::move(*rejection), close};
    ipc::IpcRequest request;
    if (route == Route::Pause) {
        request = ipc::Pause{std::move(*id)};
    } else if (route == Route::Resume) {
        request = ipc::Resume{std::move(*id)};
    } else {
        request = ipc::Cancel{std::move(*id)};
    }
    co_return co_await relayed(stream, buffer, close, [&](CancellationToken cancel) {
        return send_action(state, std::move(request), std::move(cancel));
    });
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const AppState> state, ServerOptions options,
                              std::shared_ptr<const HostRule> host_rule) {
    if (options.connection_start) options.connection_start();
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::empty_body> head;
        head.header_limit(kHeadLimit);
        // The body limit belongs to the route that reads a body, not to the head. (Beast 1.74
        // compares a length with an unset limit as "over it", so no limit is the largest one.)
        head.body_limit(kNoBodyLimit);
        beast::error_code ec;
        // One deadline for all the client sends of a request: the wait for it, its head and its
        // body (read or dropped). A client that stalls anywhere in it loses the connection.
        stream.expires_after(options.request_timeout);
        co_await skip_empty_lines(stream, buffer, ec);
        if (!ec) {
            co_await http::async_read_header(stream, buffer, head, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec == http::error::header_limit) {
            stream.expires_after(options.request_timeout);
            if (co_await write_answer(stream, text_answer(431, "request head too large"), 11, false, false)) {
                co_await linger_and_close(stream);
            }
            co_return;
        }
        // A timeout, a closed or malformed connection, or another protocol (the HTTP/2
        // preface): the connection ends without an answer.
        if (ec) break;
        const unsigned version = head.get().version();
        if (version != 10 && version != 11) break;
        const bool head_only = head.get().method() == http::verb::head;
        const bool keep_alive_requested = head.get().keep_alive();

        // (GCC 12 mishandles co_await inside a conditional expression: branch instead.)
        Reply reply;
        std::optional<Route> route;
        if (auto refused = framing_refusal(head)) {
            reply = std::move(*refused);
        } else {
            reply = co_await answer_request(stream, buffer, head, *state, *host_rule, route);
        }
        if (reply.client_gone) break;
        // The downloads change from one moment to the next. Stored, a browser would also queue
        // each identical request behind one still waiting for the desktop application.
        if (route && is_download_route(*route)) reply.answer.headers.emplace_back("Cache-Control", "no-store");
        const bool keep_alive = keep_alive_requested && !reply.close;
        // The answer's write has a deadline of its own: a client that never reads it must not
        // hold the connection and the answer's memory.
        stream.expires_after(options.request_timeout);
        if (!co_await write_answer(stream, std::move(reply.answer), version, head_only, keep_alive)) break;
        if (reply.close) {
            co_await linger_and_close(stream);
            co_return;
        }
        if (!keep_alive) break;
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
}

// A connection's task ended by an exception: the connection is gone (its socket went with the
// task), the server goes on, and the fault is logged rather than lost.
void log_connection_fault(std::exception_ptr fault) {
    if (!fault) return;
    std::string text;
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "exception of unknown type";
    }
    log::error("zyq_api::server", "connection failed", {{"err", std::move(text)}});
}

}  // namespace

Result<tcp::acceptor, platform::IoError> open_listener(asio::io_context& context, const tcp::endpoint& address) {
    tcp::acceptor acceptor(context);
    boost::system::error_code ec;
    auto fail = [&]() -> Result<tcp::acceptor, platform::IoError> {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return make_err(platform::IoError::from_errno(ec.value()));
    };
    acceptor.open(address.protocol(), ec);
    if (ec) return fail();
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return fail();
    acceptor.bind(address, ec);
    if (ec) return fail();
    acceptor.listen(128, ec);
    if (ec) return fail();
    return acceptor;
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, std::shared_ptr<const AppState> state, ServerOptions options) {
    boost::system::error_code ec;
    const auto local = acceptor.local_endpoint(ec);
    const auto host_rule = std::make_shared<const HostRule>(
        host_rule_for(ec ? boost::asio::ip::address() : local.address(), state->token.has_value()));
    for (;;) {
        tcp::socket socket(asio::make_strand(acceptor.get_executor()));
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors and the like: wait a little, then accept again.
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        const auto executor = socket.get_executor();
        asio::co_spawn(executor, session(std::move(socket), state, options, host_rule), log_connection_fault);
    }
}

}  // namespace zyq::api
