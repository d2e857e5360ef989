#include "zyq/test/http_server.hpp"

#include "zyq/common/text.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zyq::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Gives the reason phrase for the status line; unlisted codes get a generic word, so any status
// can still be scripted.
const char* reason(unsigned status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Parses one unsigned decimal number; nullopt for anything else.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // At most 19 digits keeps v below 10^19, which fits in 64 bits, so the loop cannot overflow;
    // an empty string, a sign or a space yields nullopt.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// An inclusive span of the file; parse_range fills it only with first <= last < size.
struct ByteRange {
    std::uint64_t first, last;  // inclusive
};
// None means serve the whole body, Ok a 206 with `out`, Unsatisfiable a 416.
enum class RangeResult { None, Ok, Unsatisfiable };

// A single range "bytes=a-b", "bytes=a-" or "bytes=-n" against `size`. Anything else
// (several ranges, other units, garbage) is ignored, as servers commonly do.
RangeResult parse_range(std::string_view v, std::uint64_t size, ByteRange& out) {
    constexpr std::string_view prefix = "bytes=";
    if (v.substr(0, prefix.size()) != prefix) return RangeResult::None;
    v.remove_prefix(prefix.size());
    if (v.find(',') != std::string_view::npos) return RangeResult::None;
    auto dash = v.find('-');
    if (dash == std::string_view::npos) return RangeResult::None;
    auto a = v.substr(0, dash), b = v.substr(dash + 1);
    // Suffix form takes the last n bytes, clipped to the whole file: with size 10, "bytes=-3"
    // gives 7-9 and "bytes=-20" gives 0-9.
    if (a.empty()) {  // suffix range
        auto n = parse_u64(b);
        if (!n) return RangeResult::None;
        if (*n == 0 || size == 0) return RangeResult::Unsatisfiable;
        out = {size - std::min(*n, size), size - 1};
        return RangeResult::Ok;
    }
    auto first = parse_u64(a);
    if (!first) return RangeResult::None;
    // An open or oversized end is clipped to the last byte, so with size 10 both "bytes=4-" and
    // "bytes=4-100" give 4-9; an end below the start, as in "bytes=5-3", makes the header ignored.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
        auto l = parse_u64(b);
        if (!l || *l < *first) return RangeResult::None;
        last = std::min(last, *l);
    }
    // A start at or past the end, e.g. "bytes=10-" on 10 bytes or any range on an empty file, is
    // unsatisfiable.
    if (*first >= size) return RangeResult::Unsatisfiable;
    out = {*first, last};
    return RangeResult::Ok;
}

// The bytes are shared so answer() can copy the entry under the lock and keep writing the same
// bytes even if add_file replaces it meanwhile.
struct File {
    std::shared_ptr<const std::string> bytes;
    FileOptions options;
};
struct Redirect {
    std::string to;
    unsigned status;
};
// An empty method matches any method; `times` counts the uses left before answer() removes the
// entry.
struct ScriptEntry {
    std::string method;
    Reply reply;
    std::size_t times;
};

// The socket and `closed` are guarded by m; the serving thread sets done last, telling the accept
// loop it may join the thread and drop the entry.
struct Connection {
    std::mutex m;
    tcp::socket socket;
    bool closed = false;
    std::thread thread;
    std::atomic<bool> done{false};
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}

    // Closes the socket (once); safe against a concurrent stop().
    void close() {
        std::lock_guard lk(m);
        if (closed) return;
        closed = true;
        beast::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }
    // Wakes a blocked read or write without releasing the descriptor.
    void interrupt() {
        std::lock_guard lk(m);
        // shutdown rather than close keeps the descriptor owned by this socket, so a serving
        // thread blocked in a read or write gets an error instead of touching a descriptor number
        // the system has handed out again.
        if (!closed) ::shutdown(socket.native_handle(), SHUT_RDWR);
    }
};

}  // namespace

struct HttpServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread accept_thread;

    mutable std::mutex m;  // guards everything below
    std::condition_variable stop_cv;
    bool stopping = false;
    // Keyed by path without query string; std::less<> allows lookup with a string_view path.
    std::map<std::string, File, std::less<>> files;
    std::map<std::string, Redirect, std::less<>> redirects;
    std::map<std::string, std::deque<ScriptEntry>, std::less<>> scripts;
    std::function<void(const LoggedRequest&)> hook;
    std::vector<LoggedRequest> log;
    // Holds live connections and finished ones not yet joined; reaped on each accept and drained
    // by stop().
    std::list<std::shared_ptr<Connection>> connections;
    std::uint64_t accepted = 0;
    // Connection threads decrement open_connections after closing; the peaks keep the highest
    // concurrent counts seen.
    std::uint64_t open_connections = 0, peak_connections = 0;
    std::uint64_t active_requests = 0, peak_requests = 0;

    // Binding port 0 lets the system pick a free port, read back before the accept thread starts;
    // a bind or listen failure throws out of the constructor.
    void start() {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(ep.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen(asio::socket_base::max_listen_connections);
        port = acceptor.local_endpoint().port();
        accept_thread = std::thread([this] { accept_loop(); });
    }

    void accept_loop() {
        for (;;) {
            beast::error_code ec;
            tcp::socket s(io);
            // accept blocks until stop() shuts the acceptor down; the stopping check under the
            // lock then ends the loop and drops whatever socket was accepted.
            acceptor.accept(s, ec);
            std::unique_lock lk(m);
            if (stopping) return;
            if (ec) {
                lk.unlock();
                // A failed accept that is not a stop is retried after a short pause, so a lasting
                // error does not spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            s.set_option(tcp::no_delay(true), ec);
            // Joining finished threads here keeps the list from growing with dead connections.
            reap_locked();
            auto c = std::make_shared<Connection>(std::move(s));
            std::uint64_t id = ++accepted;
            ++open_connections;
            peak_connections = std::max(peak_connections, open_connections);
            connections.push_back(c);
            // The lambda holds a shared_ptr, so the Connection outlives its removal from the list
            // until its thread ends.
            c->thread = std::thread([this, c, id] {
                serve(*c, id);
                c->close();
                {
                    std::lock_guard lk2(m);
                    --open_connections;
                }
                // done is set after the counter update, so a reaped connection is already counted
                // as closed.
                c->done = true;
            });
        }
    }

    // Joins the threads of connections that have ended. Called with `m` held.
    void reap_locked() {
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    // A second call, for example from the destructor after an explicit stop(), returns at once.
    void stop() {
        {
            std::lock_guard lk(m);
            if (stopping) return;
            stopping = true;
        }
        // Wakes every sleep_until, stall and paced write, so those threads return false and close.
        stop_cv.notify_all();
        ::shutdown(acceptor.native_handle(), SHUT_RDWR);  // wakes the blocking accept
        if (accept_thread.joinable()) accept_thread.join();
        beast::error_code ec;
        acceptor.close(ec);
        // Connections are swapped out under the lock but interrupted and joined without it,
        // because their threads take m to update counters and the log.
        std::list<std::shared_ptr<Connection>> all;
        {
            std::lock_guard lk(m);
            all.swap(connections);
        }
        for (auto& c : all) c->interrupt();
        for (auto& c : all)
            if (c->thread.joinable()) c->thread.join();
    }

    // Sleeps until `until` or the server stops. Returns false when stopping.
    bool sleep_until(std::chrono::steady_clock::time_point until) {
        std::unique_lock lk(m);
        // wait_until returns the predicate's value, so true means stopping and the result is
        // inverted; spurious wakeups are absorbed by the predicate.
        return !stop_cv.wait_until(lk, until, [&] { return stopping; });
    }

    // Callers treat false as a dead connection and stop writing.
    bool write_all(Connection& c, std::string_view data) {
        beast::error_code ec;
        asio::write(c.socket, asio::buffer(data.data(), data.size()), ec);
        return !ec;
    }

    void serve(Connection& c, std::uint64_t conn_id) {
        // The buffer lives across requests so bytes of a pipelined next request, read together
        // with this one, are kept.
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::empty_body> parser;
            // A head above 64 KiB makes the read fail, which ends the connection.
            parser.header_limit(64 * 1024);
            beast::error_code ec;
            http::read(c.socket, buffer, parser, ec);
            if (ec) return;
            auto& req = parser.get();
            LoggedRequest entry;
            entry.connection = conn_id;
            entry.method = std::string(req.method_string());
            entry.target = std::string(req.target());
            // Cutting the query lets lookups and request filters match the path alone, while
            // target keeps it.
            entry.path = entry.target.substr(0, entry.target.find('?'));
            for (auto& f : req) entry.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            bool keep_alive = req.keep_alive();

            // The hook is copied under the lock and called after releasing it, so it may call
            // server methods that take m without deadlocking.
            std::function<void(const LoggedRequest&)> h;
            {
                std::lock_guard lk(m);
                log.push_back(entry);
                ++active_requests;
                peak_requests = std::max(peak_requests, active_requests);
                h = hook;
            }
            if (h) h(entry);
            bool go_on = answer(c, entry, keep_alive);
            {
                std::lock_guard lk(m);
                --active_requests;
            }
            // answer returns false for raw replies, drops, stalls, Close framing or write
            // failures; either that or a client asking to close ends the loop.
            if (!go_on || !keep_alive) return;
        }
    }

    // Writes the answer to one request. Returns false when the connection must close.
    bool answer(Connection& c, const LoggedRequest& req, bool keep_alive) {
        std::optional<Reply> reply;
        std::optional<File> file;
        std::optional<Redirect> redirect;
        {
            std::lock_guard lk(m);
            // Only the first entry whose method matches is used and spent: with times 2, the
            // second matching request removes it and a third falls through to the redirect, file
            // or 404.
            if (auto it = scripts.find(req.path); it != scripts.end()) {
                auto& q = it->second;
                for (auto e = q.begin(); e != q.end(); ++e) {
                    if (!e->method.empty() && e->method != req.method) continue;
                    reply = e->reply;
                    if (--e->times == 0) q.erase(e);
                    break;
                }
            }
            if (auto it = files.find(req.path); it != files.end()) file = it->second;
            if (auto it = redirects.find(req.path); it != redirects.end()) redirect = it->second;
        }
        // Without a script an empty Reply is used, so the stored file, redirect or 404 alone
        // decides the answer.
        Reply r = reply.value_or(Reply{});
        // Raw bytes replace the whole response, and the connection is closed after them whatever
        // framing they imply.
        if (r.raw) {
            write_all(c, *r.raw);
            return false;
        }
        // HEAD gets the same headers, including a Content-Length of the full body, but no body
        // bytes.
        const bool head = req.method == "HEAD";

        unsigned status = 200;
        std::string body_text;
        std::string_view body;
        HeaderList headers;
        Framing framing = Framing::Length;
        std::uint64_t throttle = 0;
        std::optional<std::uint64_t> drop_after = r.drop_after;

        // A scripted status overrides any file or redirect at this path with a short text body;
        // its headers and stall or drop settings still apply.
        if (r.status) {
            status = *r.status;
            body_text = "status " + std::to_string(status) + "\n";
            body = body_text;
        } else if (redirect) {
            status = redirect->status;
            headers.emplace_back("Location", redirect->to);
            body_text = "redirect\n";
            body = body_text;
        } else if (file) {
            const auto& o = file->options;
            const std::string& bytes = *file->bytes;
            framing = o.framing;
            throttle = o.throttle_bps;
            // The file's drop point applies only when the script set none, and never to HEAD,
            // which sends no body.
            if (!drop_after && !head) drop_after = o.drop_after;
            if (o.accept_ranges_header) headers.emplace_back("Accept-Ranges", "bytes");
            if (o.etag) headers.emplace_back("ETag", *o.etag);
            if (o.last_modified) headers.emplace_back("Last-Modified", *o.last_modified);
            if (o.content_disposition) headers.emplace_back("Content-Disposition", *o.content_disposition);
            if (o.content_type) headers.emplace_back("Content-Type", *o.content_type);
            headers.insert(headers.end(), o.headers.begin(), o.headers.end());
            body = bytes;
            // A scripted ignore_range overrides the file's setting either way.
            bool ignore = r.ignore_range.value_or(o.ignore_range);
            // If-Range: the range only while the validator still names this file (a strong
            // ETag, or the Last-Modified date); otherwise the whole body, as servers answer.
            if (auto if_range = req.header("If-Range")) {
                // For example, If-Range: W/"x" never matches through the ETag, even when the ETag
                // is W/"x", so the full file comes back with 200 unless that text equals the
                // Last-Modified value.
                const bool same = (o.etag && *if_range == *o.etag && !o.etag->starts_with("W/")) ||
                                  (o.last_modified && *if_range == *o.last_modified);
                if (!same) ignore = true;
            }
            auto range = req.range();
            ByteRange br{};
            RangeResult rr = (range && !ignore) ? parse_range(*range, bytes.size(), br) : RangeResult::None;
            if (rr == RangeResult::Ok) {
                status = 206;
                headers.emplace_back("Content-Range", "bytes " + std::to_string(br.first) + "-" +
                                                          std::to_string(br.last) + "/" +
                                                          std::to_string(bytes.size()));
                // Example: 10 bytes and "bytes=-3" give Content-Range "bytes 7-9/10" and a 3-byte
                // body.
                body = body.substr(br.first, br.last - br.first + 1);
            } else if (rr == RangeResult::Unsatisfiable) {
                status = 416;
                headers.emplace_back("Content-Range", "bytes */" + std::to_string(bytes.size()));
                body = {};
                // A 416 has no body and always uses Content-Length, so even a chunked or
                // close-framed file answers with Content-Length: 0.
                framing = Framing::Length;
            }
        } else {
            status = 404;
            body_text = "not found\n";
            body = body_text;
        }
        // Scripted headers are appended after the built-in ones, so a duplicate name is sent twice
        // rather than replaced.
        headers.insert(headers.end(), r.headers.begin(), r.headers.end());

        std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
        for (auto& [k, v] : headers) out += k + ": " + v + "\r\n";
        bool close_after = !keep_alive;
        // Close framing sends no length; only closing the connection marks the end of the body.
        switch (framing) {
            case Framing::Length: out += "Content-Length: " + std::to_string(body.size()) + "\r\n"; break;
            case Framing::Chunked: out += "Transfer-Encoding: chunked\r\n"; break;
            case Framing::Close: close_after = true; break;
        }
        if (close_after) out += "Connection: close\r\n";
        out += "\r\n";
        if (!write_all(c, out)) return false;

        // Headers are out but the body never comes; the thread waits for stop() and then closes.
        if (r.stall_until_stop) {
            std::unique_lock lk(m);
            stop_cv.wait(lk, [&] { return stopping; });
            return false;
        }
        // A plain stall delays the whole body; with stall_after set it applies mid-body instead.
        if (r.stall && !r.stall_after && !sleep_until(std::chrono::steady_clock::now() + *r.stall)) return false;
        if (head) return !close_after;

        std::string_view to_send = body;
        // Dropping cuts the body to drop_after bytes and then closes: with 10 bytes and drop_after
        // 4, only 4 are sent; a value at or past the size is no drop.
        bool dropping = drop_after && *drop_after < body.size();
        if (dropping) to_send = body.substr(0, *drop_after);
        // The body goes as one chunk whose size line announces the full body, even when a drop
        // will cut it short.
        if (framing == Framing::Chunked && !body.empty()) {
            char size_line[32];
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
            if (!write_all(c, size_line)) return false;
        }
        if (r.stall_after) {
            // The connection stays open and silent, as after a peer that went away without a FIN.
            const std::size_t before = std::min<std::uint64_t>(*r.stall_after, to_send.size());
            if (!write_all(c, to_send.substr(0, before))) return false;
            // stall_after without stall holds the connection until stop().
            if (!r.stall) {
                std::unique_lock lk(m);
                stop_cv.wait(lk, [&] { return stopping; });
                return false;
            }
            if (!sleep_until(std::chrono::steady_clock::now() + *r.stall)) return false;
            to_send.remove_prefix(before);
        }
        if (!send_body(c, to_send, throttle)) return false;
        // A dropped body closes without a chunk terminator, so the client sees a truncated
        // response.
        if (dropping) return false;
        if (framing == Framing::Chunked) {
            // For a non-empty body, the leading CRLF ends the data chunk before the zero-size last
            // chunk.
            if (!write_all(c, body.empty() ? "0\r\n\r\n" : "\r\n0\r\n\r\n")) return false;
        }
        return !close_after;
    }

    // Unpaced data goes in 1 MiB pieces, checking between pieces whether stop() has begun.
    bool send_body(Connection& c, std::string_view data, std::uint64_t throttle_bps) {
        if (throttle_bps == 0) {
            constexpr std::size_t piece = 1 << 20;
            for (std::size_t off = 0; off < data.size(); off += piece) {
                if (!write_all(c, data.substr(off, piece))) return false;
                std::lock_guard lk(m);
                if (stopping) return false;
            }
            return true;
        }
        // Paced in pieces of about 1/20 s worth of bytes.
        const std::size_t piece = static_cast<std::size_t>(std::max<std::uint64_t>(1, throttle_bps / 20));
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t off = 0; off < data.size(); off += piece) {
            auto due = start + std::chrono::microseconds(off * 1000000ull / throttle_bps);
            if (!sleep_until(due)) return false;
            if (!write_all(c, data.substr(off, piece))) return false;
        }
        return true;
    }
};

// Ignores ASCII case and returns the first value when a name repeats.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (text::ascii_iequals(k, name)) return v;
    return std::nullopt;
}

// The server listens once construction returns, so port() and url() are usable at once.
HttpServer::HttpServer() : impl_(std::make_shared<Impl>()) { impl_->start(); }
HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() { impl_->stop(); }

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

// Adding a path again replaces its file and options.
void HttpServer::add_file(std::string path, std::string bytes, FileOptions options) {
    std::lock_guard lk(impl_->m);
    impl_->files[std::move(path)] = File{std::make_shared<const std::string>(std::move(bytes)), std::move(options)};
}

void HttpServer::add_redirect(std::string from, std::string to, unsigned status) {
    std::lock_guard lk(impl_->m);
    impl_->redirects[std::move(from)] = Redirect{std::move(to), status};
}

// A times of 0 adds nothing; scripts for the same path queue in call order.
void HttpServer::script(std::string path, std::string method, Reply reply, std::size_t times) {
    if (times == 0) return;
    std::lock_guard lk(impl_->m);
    impl_->scripts[std::move(path)].push_back(ScriptEntry{std::move(method), std::move(reply), times});
}

void HttpServer::on_request(std::function<void(const LoggedRequest&)> hook) {
    std::lock_guard lk(impl_->m);
    impl_->hook = std::move(hook);
}

// Returns a copy, so the log can be read while requests keep arriving.
std::vector<LoggedRequest> HttpServer::requests() const {
    std::lock_guard lk(impl_->m);
    return impl_->log;
}

std::vector<LoggedRequest> HttpServer::requests(std::string_view path, std::string_view method) const {
    std::lock_guard lk(impl_->m);
    std::vector<LoggedRequest> out;
    for (auto& r : impl_->log)
        if (r.path == path && (method.empty() || r.method == method)) out.push_back(r);
    return out;
}

// An empty method counts requests of every method at that path.
std::size_t HttpServer::request_count(std::string_view path, std::string_view method) const {
    return requests(path, method).size();
}

void HttpServer::clear_log() {
    std::lock_guard lk(impl_->m);
    impl_->log.clear();
}

std::uint64_t HttpServer::connections_accepted() const {
    std::lock_guard lk(impl_->m);
    return impl_->accepted;
}
std::uint64_t HttpServer::peak_connections() const {
    std::lock_guard lk(impl_->m);
    return impl_->peak_connections;
}
std::uint64_t HttpServer::peak_active_requests() const {
    std::lock_guard lk(impl_->m);
    return impl_->peak_requests;
}

}  // namespace zyq::test
