#include "zyq/api/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

#include "zyq/api/handlers.hpp"
#include "zyq/api/router.hpp"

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

asio::awaitable<bool> write_answer(beast::tcp_stream& stream, const Answer& answer, unsigned version,
                                   bool head_only, bool keep_alive) {
    http::response_header<> header;
    header.version(version);
    header.result(answer.status);
    if (!answer.content_type.empty()) header.set(http::field::content_type, answer.content_type);
    if (!answer.allow.empty()) header.set(http::field::allow, answer.allow);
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
        http::response<http::string_body> res(std::move(header), answer.body);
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

// Reads and drops a body that the route does not use. False when the connection failed.
asio::awaitable<bool> discard_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   http::request_parser<http::empty_body>& head) {
    http::request_parser<http::buffer_body> parser(std::move(head));
    parser.body_limit(kNoBodyLimit);
    std::array<char, 16384> sink;
    beast::error_code ec;
    while (!parser.is_done()) {
        parser.get().body().data = sink.data();
        parser.get().body().size = sink.size();
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return false;
    }
    co_return true;
}

// What one request comes to: the answer, and whether the connection must close after it.
struct Reply {
    Answer answer;
    bool close = false;
};

Answer bare(unsigned status, std::string_view allow = {}) { return Answer{status, {}, {}, std::string(allow), {}}; }

// Takes the request apart in the order the routes fix: origin and host, route, then the
// route's own inputs (id or JSON body), then the token, then the one IPC exchange.
asio::awaitable<Reply> answer_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      http::request_parser<http::empty_body>& head, const AppState& state,
                                      bool loopback_listener, std::optional<Route>& matched) {
    const auto& req = head.get();
    const bool body_pending = !head.is_done();
    const bool expects_continue = beast::iequals(req[http::field::expect], "100-continue");

    if (auto refusal = check_request_origin(first_value(req, http::field::host), first_value(req, http::field::origin),
                                            loopback_listener)) {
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
        if (const auto length = head.content_length(); length && *length > BODY_LIMIT) {
            co_return Reply{body_too_large(), true};
        }
        beast::error_code ec;
        if (expects_continue && body_pending) {
            http::response<http::empty_body> go_on(http::status::continue_, 11);
            co_await http::async_write(stream, go_on, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return Reply{bare(400), true};
        }
        http::request_parser<http::string_body> parser(std::move(head));
        parser.body_limit(BODY_LIMIT);
        if (!parser.is_done()) {
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec == http::error::body_limit) co_return Reply{body_too_large(), true};
        if (ec) co_return Reply{body_unreadable(ec.message()), true};
        auto request = parse_add_request(parser.get().body());
        if (!request) co_return Reply{std::move(request.error())};
        if (auto rejection = check_bearer(state.token, authorization)) co_return Reply{std::move(*rejection)};
        // (GCC 12 mishandles co_await inside a braced initialiser: await first.)
        Answer answer = co_await send_action(state, std::move(*request));
        co_return Reply{std::move(answer)};
    }

    // The other routes never use a body. One announced with Expect is refused by not asking
    // for it: the answer goes out at once and the connection closes.
    bool close = false;
    if (body_pending) {
        if (expects_continue) {
            close = true;
        } else if (!co_await discard_body(stream, buffer, head)) {
            co_return Reply{bare(400), true};
        }
    }

    switch (route) {
    case Route::Dashboard: co_return Reply{dashboard_answer(), close};
    case Route::Health: co_return Reply{health_answer(), close};
    case Route::List: {
        if (auto rejection = check_bearer(state.token, authorization)) co_return Reply{std::move(*rejection), close};
        Answer answer = co_await send_list(state);
        co_return Reply{std::move(answer), close};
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
    Answer answer = co_await send_action(state, std::move(request));
    co_return Reply{std::move(answer), close};
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const AppState> state, ServerOptions options,
                              bool loopback_listener) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::empty_body> head;
        // The body limit belongs to the route that reads a body, not to the head. (Beast 1.74
        // compares a length with an unset limit as "over it", so no limit is the largest one.)
        head.body_limit(kNoBodyLimit);
        beast::error_code ec;
        // Covers both the wait for the next request and a head that trickles in.
        stream.expires_after(options.idle_timeout);
        co_await http::async_read_header(stream, buffer, head, asio::redirect_error(asio::use_awaitable, ec));
        stream.expires_never();
        // A timeout, a closed or malformed connection, or another protocol (the HTTP/2
        // preface): the connection ends without an answer.
        if (ec) break;
        const unsigned version = head.get().version();
        if (version != 10 && version != 11) break;
        const bool head_only = head.get().method() == http::verb::head;
        const bool keep_alive_requested = head.get().keep_alive();

        std::optional<Route> route;
        Reply reply = co_await answer_request(stream, buffer, head, *state, loopback_listener, route);
        // The downloads change from one moment to the next. Stored, a browser would also queue
        // each identical request behind one still waiting for the desktop application.
        if (route && is_download_route(*route)) reply.answer.headers.emplace_back("Cache-Control", "no-store");
        const bool keep_alive = keep_alive_requested && !reply.close;
        if (!co_await write_answer(stream, reply.answer, version, head_only, keep_alive)) break;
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
    const bool loopback_listener = !ec && local.address().is_loopback();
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
        asio::co_spawn(executor, session(std::move(socket), state, options, loopback_listener), asio::detached);
    }
}

}  // namespace zyq::api
