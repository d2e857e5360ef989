#include "zyq/protocol/http_client.hpp"

#include "curl_setup.hpp"
#include "zyq/common/text.hpp"
#include "zyq/protocol/proxy.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>

namespace zyq::protocol {

namespace {

constexpr long kConnectTimeoutMs = 20'000;
constexpr long kMaxRedirects = 10;
constexpr std::size_t kMaxIdleHandles = 16;  // each idle handle keeps at most one connection per host
constexpr long kReceiveBuffer = 512 * 1024;
// A poll waits for the connection, one of curl's own timers (which cap the wait), a cancel's
// wake-up or, when the request has one, the end of its stall limit.
constexpr int kPollMs = std::numeric_limits<int>::max();

using Clock = std::chrono::steady_clock;

// A poll's wait for `d`, rounded up so that the limit has passed when the poll returns.
int poll_ms(Clock::duration d) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<int>(std::clamp<std::int64_t>(ms, 1, kPollMs));
}

std::string stall_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    if (ms % 1000 == 0) return fmt::format("connection stalled: no data received for {} s", ms / 1000);
    return fmt::format("connection stalled: no data received for {} ms", ms);
}

// A header value may hold tabs and every byte from 0x20 except 0x7F.
bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// The first non-empty of the given variables, read as a proxy; a value that is not a usable
// proxy URL is ignored.
std::optional<std::string> env_proxy(std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (auto v = env_value(n)) {
            auto p = parse_proxy_url(*v);
            if (p.ok()) return std::move(p.value());
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool is_blank(std::string_view s) {
    if (text::is_valid_utf8(s)) return text::trim(s).empty();
    return false;  // invalid UTF-8 is something, and is then refused by the URL parser
}

// The share handle: DNS cache and TLS sessions are shared by every transfer of one client.
class Share {
public:
    Share() : share_(curl_share_init()) {
        if (share_ == nullptr) return;
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Share() {
        if (share_ != nullptr) curl_share_cleanup(share_);
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    CURLSH* get() const { return share_; }

private:
    // These cannot end a transfer: a lock that fails (a programming error) is the fatal stop.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept {
        static_cast<Share*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) noexcept {
        static_cast<Share*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
    }
    static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
    CURLSH* share_;
    std::array<std::mutex, kLocks> locks_;
};

// What the client was built with.
struct Config {
    std::string user_agent;
    std::optional<std::string> proxy;  // configured: used for every request, NO_PROXY not applied
    std::optional<std::string> env_http_proxy, env_https_proxy;
    std::string env_no_proxy;
    std::optional<std::string> interface;  // "host!<address>"
    CaStore ca_store;
};

// An easy handle with its own multi handle, which owns the handle's connection cache. Idle ones
// wait in the client's pool, so the next request (from any thread) reuses their connections.
struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (multi != nullptr) curl_multi_cleanup(multi);
        if (easy != nullptr) curl_easy_cleanup(easy);
    }
};

// The state of one request, seen by curl's callbacks.
struct Transfer {
    const HttpHandlers* handlers = nullptr;
    CURL* easy = nullptr;
    const url::Url* request_url = nullptr;
    std::vector<std::pair<std::string, std::string>> headers;  // of the head being received
    unsigned redirects = 0;
    bool head_delivered = false;
    bool aborted = false;
    HttpResponseHead head;
    std::exception_ptr caught;  // thrown inside a callback, rethrown once curl has returned
    // When the last bytes came in, or a handler gave the transfer back: the stall limit counts
    // only the time spent waiting for the connection.
    Clock::time_point last_received = Clock::now();

    // Hands the head of the current response to on_head. Returns false to stop the transfer.
    bool deliver_head() {
        head_delivered = true;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        head.status = static_cast<std::uint16_t>(code);
        head.headers = std::move(headers);
        head.url = *request_url;
        if (redirects > 0) {
            char* effective = nullptr;
            if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
                auto parsed = url::Url::parse(effective);
                if (parsed.ok()) head.url = std::move(parsed.value());
            }
        }
        if (handlers->on_head && !handlers->on_head(head)) {
            aborted = true;
            return false;
        }
        return true;
    }

    bool has_location() const {
        for (auto& [k, v] : headers)
            if (text::ascii_iequals(k, "Location") && !v.empty()) return true;
        return false;
    }
};

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Marks the transfer as having received bytes once a callback returns, so that the time its
// handlers take is never counted as silence.
struct ReceivedOnReturn {
    Transfer* t;
    ~ReceivedOnReturn() { t->last_received = Clock::now(); }
};

std::size_t header_line(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    ReceivedOnReturn received{t};
    const std::size_t len = size * n;
    std::string_view line(data, len);
    if (t->head_delivered) return len;  // trailers
    if (line.substr(0, 5) == "HTTP/") {
        t->headers.clear();
        return len;
    }
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code < 200) return len;  // an interim answer; the real one follows
        if (code >= 300 && code < 400 && code != 304 && t->has_location()) {
            // curl follows it (or fails with too many redirects); the next head is the one
            ++t->redirects;
            t->headers.clear();
            return len;
        }
        return t->deliver_head() ? len : 0;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
        auto& v = t->headers.back().second;  // a folded continuation line
        v += ' ';
        v += trim_ows(line);
        return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
    return len;
}

std::size_t body_data(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    ReceivedOnReturn received{t};
    const std::size_t len = size * n;
    if (!t->head_delivered && !t->deliver_head()) return 0;
    if (t->handlers->on_body && !t->handlers->on_body(std::span<const char>(data, len))) {
        t->aborted = true;
        return 0;
    }
    return len;
}

extern "C" std::size_t on_header_line(char* data, std::size_t size, std::size_t n, void* user) noexcept {
    return guard_callback(static_cast<Transfer*>(user)->caught, kCurlCallbackError,
                          [&] { return header_line(data, size, n, user); });
}

extern "C" std::size_t on_body_data(char* data, std::size_t size, std::size_t n, void* user) noexcept {
    return guard_callback(static_cast<Transfer*>(user)->caught, kCurlCallbackError,
                          [&] { return body_data(data, size, n, user); });
}

std::string curl_error_text(CURLcode code, const char* errbuf) {
    std::string text = curl_easy_strerror(code);
    std::string_view detail(errbuf);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.remove_suffix(1);
    if (!detail.empty()) {
        text += ": ";
        text += detail;
    }
    return text;
}

// How a transfer's multi loop ended.
struct LoopEnd {
    enum How { Done, Cancelled, Stalled } how = Done;
    CURLcode code = CURLE_OK;  // curl's result, when Done
};

// Runs the handle's transfer, set up for `t`, until curl is done with it, the token is cancelled
// or the connection has been silent for the stall limit. The handle is in its multi handle only
// while this runs.
LoopEnd run_multi(Handle& h, Transfer& t, const HttpHandlers& handlers) {
    LoopEnd end;
    t.last_received = Clock::now();
    // A cancel wakes the poll below at once, even on a connection that sends nothing.
    CancelCallback wake;
    if (handlers.cancel != nullptr) wake = handlers.cancel->on_cancel([m = h.multi] { curl_multi_wakeup(m); });
    curl_multi_add_handle(h.multi, h.easy);
    for (;;) {
        int running = 0;
        if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
            end.code = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(h.multi, &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) end.code = msg->data.result;
            break;
        }
        if (handlers.cancel != nullptr && handlers.cancel->is_cancelled()) {
            end.how = LoopEnd::Cancelled;
            break;
        }
        int wait_ms = kPollMs;
        if (handlers.stall_limit) {
            const auto quiet = Clock::now() - t.last_received;
            if (quiet >= *handlers.stall_limit) {
                end.how = LoopEnd::Stalled;
                break;
            }
            wait_ms = poll_ms(*handlers.stall_limit - quiet);
        }
        curl_multi_poll(h.multi, nullptr, 0, wait_ms, nullptr);
    }
    wake.reset();
    curl_multi_remove_handle(h.multi, h.easy);
    return end;
}

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(Config config) : config_(std::move(config)) {}

    ~CurlHttpClient() override { idle_.clear(); }

    bool ready() const { return share_.get() != nullptr; }

    Result<HttpOutcome, ProtocolError> send(const HttpRequest& request, const HttpHandlers& handlers) const override {
        std::unique_ptr<Handle> h = take();
        if (!h) return make_err(ProtocolError::http("Failed initialization: could not create a transfer handle"));
        auto result = perform(*h, request, handlers);  // a handler's exception drops the handle
        give_back(std::move(h));
        return result;
    }

private:
    std::unique_ptr<Handle> take() const {
        {
            std::lock_guard lk(pool_mutex_);
            if (!idle_.empty()) {
                auto h = std::move(idle_.back());
                idle_.pop_back();
                return h;
            }
        }
        return make_handle();
    }

    void give_back(std::unique_ptr<Handle> h) const {
        std::lock_guard lk(pool_mutex_);
        if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
    }

    std::unique_ptr<Handle> make_handle() const {
        auto h = std::make_unique<Handle>();
        h->easy = curl_easy_init();
        h->multi = curl_multi_init();
        if (h->easy == nullptr || h->multi == nullptr) return nullptr;
        curl_multi_setopt(h->multi, CURLMOPT_MAXCONNECTS, 16L);
        CURL* e = h->easy;
        curl_easy_setopt(e, CURLOPT_SHARE, share_.get());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf);
        curl_easy_setopt(e, CURLOPT_USERAGENT, config_.user_agent.c_str());
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header_line);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body_data);
        if (config_.interface) curl_easy_setopt(e, CURLOPT_INTERFACE, config_.interface->c_str());
        use_ca_store(e, config_.ca_store);
        return h;
    }

    // The proxy for a request: the configured one, else the environment's for its scheme.
    // An empty text tells curl to use none (and not to look at the environment itself).
    void set_proxy(CURL* e, const url::Url& u) const {
        if (config_.proxy) {
            curl_easy_setopt(e, CURLOPT_PROXY, config_.proxy->c_str());
            curl_easy_setopt(e, CURLOPT_NOPROXY, "");
            return;
        }
        const auto& p = u.scheme() == "https" ? config_.env_https_proxy : config_.env_http_proxy;
        curl_easy_setopt(e, CURLOPT_PROXY, p ? p->c_str() : "");
        curl_easy_setopt(e, CURLOPT_NOPROXY, config_.env_no_proxy.c_str());
    }

    Result<HttpOutcome, ProtocolError> perform(Handle& h, const HttpRequest& request,
                                               const HttpHandlers& handlers) const {
        CURL* e = h.easy;
        Transfer t;
        t.handlers = &handlers;
        t.easy = e;
        t.request_url = &request.url;

        curl_slist* headers = nullptr;
        for (auto& [name, value] : request.headers) {
            // "Name;" is curl's way to send a header with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            curl_slist* next = curl_slist_append(headers, line.c_str());
            if (next == nullptr) {
                curl_slist_free_all(headers);
                return make_err(ProtocolError::http("Out of memory"));
            }
            headers = next;
        }

        h.errbuf[0] = '\0';
        curl_easy_setopt(e, CURLOPT_URL, request.url.as_str().c_str());
        if (request.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        set_proxy(e, request.url);

        const bool cancelled_before = handlers.cancel != nullptr && handlers.cancel->is_cancelled();
        const LoopEnd end = cancelled_before ? LoopEnd{.how = LoopEnd::Cancelled} : run_multi(h, t, handlers);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);

        if (t.caught) std::rethrow_exception(t.caught);  // what a handler threw, now past curl's frames
        if (end.how == LoopEnd::Cancelled || t.aborted) return HttpOutcome{std::move(t.head), true};
        if (end.how == LoopEnd::Stalled) return make_err(ProtocolError::http(stall_text(*handlers.stall_limit)));
        if (end.code != CURLE_OK) return make_err(ProtocolError::http(curl_error_text(end.code, h.errbuf)));
        if (!t.head_delivered && !t.deliver_head()) return HttpOutcome{std::move(t.head), true};
        return HttpOutcome{std::move(t.head), false};
    }

    Config config_;
    Share share_;
    mutable std::mutex pool_mutex_;
    mutable std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (text::ascii_iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

Result<HttpClientPtr, ProtocolError> build_http_client(const HttpClientOptions& options) {
    curl_global_setup();

    Config config;
    config.user_agent = options.user_agent.value_or(std::string(kUserAgent));

    if (options.proxy && !is_blank(*options.proxy)) {
        auto p = parse_proxy_url(*options.proxy);
        if (!p.ok()) return make_err(std::move(p.error()));
        config.proxy = std::move(p.value());
    } else {
        // Read here, once: the environment is not safe to read while other threads may change it.
        // Under CGI, HTTP_PROXY may come from a request's "Proxy:" header, so only the lower-case
        // name counts there.
        if (env_value("REQUEST_METHOD")) {
            config.env_http_proxy = env_proxy({"http_proxy", "ALL_PROXY", "all_proxy"});
        } else {
            config.env_http_proxy = env_proxy({"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
        }
        config.env_https_proxy = env_proxy({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"});
        config.env_no_proxy = env_value("NO_PROXY").value_or(env_value("no_proxy").value_or(""));
    }

    if (options.local_address) {
        unsigned char buf[sizeof(in6_addr)];
        const auto& a = *options.local_address;
        if (inet_pton(AF_INET, a.c_str(), buf) != 1 && inet_pton(AF_INET6, a.c_str(), buf) != 1)
            return make_err(ProtocolError::http("builder error: invalid local address"));
        config.interface = "host!" + a;
    }

    config.ca_store = ca_store_from_env();

    if (!valid_header_value(config.user_agent))
        return make_err(ProtocolError::http("builder error: invalid User-Agent header value"));

    auto client = std::make_shared<CurlHttpClient>(std::move(config));
    if (!client->ready()) return make_err(ProtocolError::http("builder error: could not set up the transfer engine"));
    return HttpClientPtr(std::move(client));
}

}  // namespace zyq::protocol
