#include "zyq/protocol/http_client.hpp"
#include "zyq/protocol/proxy.hpp"
#include "zyq/test/child.hpp"
#include "zyq/test/files.hpp"
#include "zyq/test/http_server.hpp"
#include "zyq/test/loopback.hpp"
#include "zyq/test/proxy_server.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace zyq::protocol {
namespace {

using test::Framing;
using test::HttpServer;
using test::ProxyServer;

url::Url parse(const std::string& s) {
    auto u = url::Url::parse(s);
    EXPECT_TRUE(u.ok()) << s;
    return u.ok() ? u.value() : url::Url();
}

struct Fetched {
    Result<HttpOutcome, ProtocolError> outcome;
    std::string body;
    int heads = 0;
};

Fetched fetch(const HttpClient& client, const std::string& u, std::string method = "GET",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = parse(u);
    req.headers = std::move(headers);
    std::string body;
    int heads = 0;
    HttpHandlers h;
    h.on_head = [&](const HttpResponseHead&) {
        ++heads;
        return true;
    };
    h.on_body = [&](std::span<const char> chunk) {
        body.append(chunk.data(), chunk.size());
        return true;
    };
    auto outcome = client.send(req, h);
    return Fetched{std::move(outcome), std::move(body), heads};
}

HttpClientPtr client(HttpClientOptions options = {}) {
    auto c = build_http_client(options);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
    return c.ok() ? c.value() : nullptr;
}

// Clears every proxy variable for the test and restores them after it.
class ProxyEnv {
public:
    ProxyEnv() {
        for (const char* n : kNames) {
            const char* v = std::getenv(n);
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(n);
        }
    }
    ~ProxyEnv() {
        for (auto& [n, v] : saved_) {
            if (v) setenv(n, v->c_str(), 1);
            else unsetenv(n);
        }
    }
    void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

private:
    static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy",  "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                             "all_proxy",  "NO_PROXY",    "no_proxy",    "REQUEST_METHOD"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class HttpClientTest : public ::testing::Test {
protected:
    ProxyEnv env;
    HttpServer server;
};

TEST_F(HttpClientTest, DefaultRequestCarriesOnlyTheFixedUserAgentAndNoAcceptEncoding) {
    server.add_file("/f", "hello");
    auto c = client();
    auto r = fetch(*c, server.url("/f"));
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.error().message();
    EXPECT_EQ(r.outcome->head.status, 200);
    EXPECT_FALSE(r.outcome->aborted);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.heads, 1);
    auto log = server.requests("/f");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].user_agent(), "ZYQ/0.1.0");
    EXPECT_FALSE(log[0].header("Accept-Encoding"));
    EXPECT_FALSE(log[0].range());
}

TEST_F(HttpClientTest, UserAgentOptionAndRequestHeaderReplaceTheDefault) {
    server.add_file("/f", "x");
    auto custom = client({.user_agent = "custom/1"});
    ASSERT_TRUE(fetch(*custom, server.url("/f")).outcome.ok());
    ASSERT_TRUE(fetch(*custom, server.url("/f"), "GET", {{"User-Agent", "per-request"}}).outcome.ok());
    auto log = server.requests("/f");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].user_agent(), "custom/1");
    EXPECT_EQ(log[1].user_agent(), "per-request");
    int agents = 0;
    for (auto& [k, v] : log[1].headers) agents += (k == "User-Agent");
    EXPECT_EQ(agents, 1);
}

TEST_F(HttpClientTest, BuildRefusesAUserAgentThatIsNoHeaderValue) {
    for (std::string ua : {std::string("a\nb"), std::string("a\x7f"), std::string("a\0b", 3)}) {
        auto c = build_http_client({.user_agent = ua});
        ASSERT_FALSE(c.ok());
        EXPECT_TRUE(c.error().is<ProtocolError::Http>());
    }
    EXPECT_TRUE(build_http_client({.user_agent = "tab\tand \xC3\xA9"}).ok());
}

TEST_F(HttpClientTest, StatusesAreHeadsNotErrorsAndHeadHasNoBody) {
    server.add_file("/f", "body bytes", {.etag = "\"v1\""});
    server.script("/f", "GET", {.status = 500});
    auto c = client();
    auto failed = fetch(*c, server.url("/f"));
    ASSERT_TRUE(failed.outcome.ok());
    EXPECT_EQ(failed.outcome->head.status, 500);

    auto missing = fetch(*c, server.url("/missing"));
    ASSERT_TRUE(missing.outcome.ok());
    EXPECT_EQ(missing.outcome->head.status, 404);

    auto head = fetch(*c, server.url("/f"), "HEAD");
    ASSERT_TRUE(head.outcome.ok());
    EXPECT_EQ(head.outcome->head.status, 200);
    EXPECT_EQ(head.outcome->head.header("content-length"), "10");
    EXPECT_EQ(head.outcome->head.header("ETAG"), "\"v1\"");
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(server.requests("/f", "HEAD").size(), 1u);
}

TEST_F(HttpClientTest, BodiesOfEveryFramingArriveWhole) {
    std::string big(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    server.add_file("/len", big);
    server.add_file("/chunked", big, {.framing = Framing::Chunked});
    server.add_file("/close", big, {.framing = Framing::Close});
    auto c = client();
    for (const char* path : {"/len", "/chunked", "/close"}) {
        SCOPED_TRACE(path);
        auto r = fetch(*c, server.url(path));
        ASSERT_TRUE(r.outcome.ok()) << r.outcome.error().message();
        EXPECT_TRUE(r.body == big);
    }
}

TEST_F(HttpClientTest, RangeRequestGetsPartialContent) {
    server.add_file("/f", "0123456789");
    auto c = client();
    auto r = fetch(*c, server.url("/f"), "GET", {{"Range", "bytes=3-5"}});
    ASSERT_TRUE(r.outcome.ok());
    EXPECT_EQ(r.outcome->head.status, 206);
    EXPECT_EQ(r.outcome->head.header("Content-Range"), "bytes 3-5/10");
    EXPECT_EQ(r.body, "345");
}

TEST_F(HttpClientTest, FollowsTenRedirectsAndRefusesTheEleventh) {
    server.add_file("/end", "arrived");
    // /r0 -> /r1 -> ... -> /r10 -> /end : eleven redirects from /r0, ten from /r1.
    for (int i = 0; i <= 10; ++i)
        server.add_redirect("/r" + std::to_string(i), i == 10 ? "/end" : "/r" + std::to_string(i + 1), 301 + (i % 2));
    auto c = client();

    auto ten = fetch(*c, server.url("/r1"));
    ASSERT_TRUE(ten.outcome.ok()) << ten.outcome.error().message();
    EXPECT_EQ(ten.outcome->head.status, 200);
    EXPECT_EQ(ten.outcome->head.url.as_str(), server.url("/end"));
    EXPECT_EQ(ten.body, "arrived");
    EXPECT_EQ(ten.heads, 1);  // only the final answer reaches the handlers

    server.clear_log();
    auto eleven = fetch(*c, server.url("/r0"));
    ASSERT_FALSE(eleven.outcome.ok());
    EXPECT_TRUE(eleven.outcome.error().is<ProtocolError::Http>());
    EXPECT_EQ(server.request_count("/end"), 0u);
}

TEST_F(HttpClientTest, NoRedirectHeadKeepsTheRequestUrl) {
    server.add_file("/a b", "x");
    auto c = client();
    auto r = fetch(*c, server.url("/a b?q=1"));
    ASSERT_TRUE(r.outcome.ok());
    EXPECT_EQ(r.outcome->head.url.as_str(), server.url("/a%20b?q=1"));
    EXPECT_EQ(server.requests().at(0).target, "/a%20b?q=1");
}

TEST_F(HttpClientTest, RedirectToAnotherSchemeIsRefused) {
    server.add_redirect("/to-ftp", "ftp://127.0.0.1:1/file");
    server.add_redirect("/to-file", "file:///etc/passwd");
    auto c = client();
    for (const char* path : {"/to-ftp", "/to-file"}) {
        auto r = fetch(*c, server.url(path));
        ASSERT_FALSE(r.outcome.ok()) << path;
        EXPECT_TRUE(r.outcome.error().is<ProtocolError::Http>());
    }
}

TEST_F(HttpClientTest, ConnectFailureIsHttpWithTheClientTextAsItsOneCause) {
    std::uint16_t port;
    {
        HttpServer gone;
        port = gone.port();
    }
    auto c = client();
    auto r = fetch(*c, "http://127.0.0.1:" + std::to_string(port) + "/x");
    ASSERT_FALSE(r.outcome.ok());
    const auto& e = r.outcome.error();
    ASSERT_TRUE(e.is<ProtocolError::Http>());
    EXPECT_EQ(e.message().rfind("HTTP error: Couldn't connect to server: ", 0), 0u) << e.message();
    EXPECT_NE(e.message().find("127.0.0.1"), std::string::npos) << e.message();
    ASSERT_EQ(e.chain().causes().size(), 1u);
    EXPECT_EQ("HTTP error: " + e.chain().causes()[0], e.message());
}

TEST_F(HttpClientTest, BodyThatBreaksOffIsAnError) {
    server.add_file("/f", std::string(100000, 'a'), {.drop_after = 5000});
    auto c = client();
    auto r = fetch(*c, server.url("/f"));
    ASSERT_FALSE(r.outcome.ok());
    EXPECT_TRUE(r.outcome.error().is<ProtocolError::Http>());
    EXPECT_EQ(r.heads, 1);
    EXPECT_LE(r.body.size(), 5000u);
}

TEST_F(HttpClientTest, HandlersCanStopTheTransfer) {
    server.add_file("/f", std::string(2 * 1024 * 1024, 'a'));
    auto c = client();
    HttpRequest req{.method = "GET", .url = parse(server.url("/f")), .headers = {}};

    HttpHandlers at_head;
    bool body_seen = false;
    at_head.on_head = [](const HttpResponseHead& h) { return h.status != 200; };
    at_head.on_body = [&](std::span<const char>) { return body_seen = true; };
    auto stopped = c->send(req, at_head);
    ASSERT_TRUE(stopped.ok());
    EXPECT_TRUE(stopped->aborted);
    EXPECT_EQ(stopped->head.status, 200);
    EXPECT_FALSE(body_seen);

    HttpHandlers in_body;
    std::size_t got = 0;
    in_body.on_body = [&](std::span<const char> chunk) {
        got += chunk.size();
        return false;
    };
    auto stopped2 = c->send(req, in_body);
    ASSERT_TRUE(stopped2.ok());
    EXPECT_TRUE(stopped2->aborted);
    EXPECT_LT(got, 2u * 1024 * 1024);
}

// A handler that throws (a buffer that cannot be had, a formatting error) must not unwind
// through libcurl: the transfer ends and the exception reaches the caller of send() with its
// text, and the client serves the next request.
TEST_F(HttpClientTest, AHandlerThatThrowsEndsTheTransferAndTheExceptionReachesTheCaller) {
    server.add_file("/f", std::string(2 * 1024 * 1024, 'a'));
    auto c = client();
    const HttpRequest req{.method = "GET", .url = parse(server.url("/f")), .headers = {}};
    struct Case {
        const char* what;
        HttpHandlers handlers;
    };
    Case cases[] = {{"head", {}}, {"body", {}}};
    cases[0].handlers.on_head = [](const HttpResponseHead&) -> bool { throw std::runtime_error("thrown in head"); };
    cases[1].handlers.on_body = [](std::span<const char>) -> bool { throw std::runtime_error("thrown in body"); };
    for (const Case& k : cases) {
        try {
            (void)c->send(req, k.handlers);
            ADD_FAILURE() << k.what << ": send returned";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("thrown in ") + k.what);
        }
        auto next = fetch(*c, server.url("/f"));
        ASSERT_TRUE(next.outcome.ok()) << k.what << ": " << next.outcome.error().message();
        EXPECT_EQ(next.body.size(), 2u * 1024 * 1024) << k.what;
    }
}

TEST_F(HttpClientTest, CancelledTokenStopsAStalledTransfer) {
    server.add_file("/stall", std::string(1000, 'a'));
    server.script("/stall", "GET", {.stall_until_stop = true});
    auto c = client();
    CancellationToken token;
    HttpHandlers h;
    h.cancel = &token;
    bool head_seen = false;
    h.on_head = [&](const HttpResponseHead&) {
        head_seen = true;
        return true;
    };
    std::thread canceller([&] {
        while (server.request_count("/stall") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        token.cancel();
    });
    auto r = c->send({.method = "GET", .url = parse(server.url("/stall")), .headers = {}}, h);
    canceller.join();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->aborted);

    // A token cancelled beforehand sends nothing.
    server.clear_log();
    auto before = c->send({.method = "GET", .url = parse(server.url("/stall")), .headers = {}}, h);
    ASSERT_TRUE(before.ok());
    EXPECT_TRUE(before->aborted);
    EXPECT_EQ(server.request_count("/stall"), 0u);
}

TEST_F(HttpClientTest, ConnectionsAreReusedAcrossRequestsAndThreads) {
    server.add_file("/f", std::string(1000, 'z'));
    auto c = client();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch(*c, server.url("/f")).outcome.ok());
    std::thread([&] { ASSERT_TRUE(fetch(*c, server.url("/f")).outcome.ok()); }).join();
    EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(HttpClientTest, ServesManyThreadsAtOnce) {
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    server.add_file("/f", data, {.throttle_bps = 4 << 20});
    auto c = client();
    constexpr int kThreads = 16;
    std::vector<std::string> parts(kThreads);
    // One whole element per thread: std::vector<bool> packs its elements into shared words,
    // so writes from several threads would race.
    std::vector<char> ok(kThreads, 0);
    std::vector<std::thread> threads;
    const std::size_t piece = data.size() / kThreads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            auto from = i * piece, to = from + piece - 1;
            auto r = fetch(*c, server.url("/f"), "GET",
                           {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to)}});
            ok[i] = r.outcome.ok() && r.outcome->head.status == 206 ? 1 : 0;
            parts[i] = std::move(r.body);
        });
    }
    for (auto& t : threads) t.join();
    std::string joined;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(ok[i], 1) << i;
        joined += parts[i];
    }
    EXPECT_TRUE(joined == data);
    EXPECT_GT(server.peak_active_requests(), 1u);
}

TEST_F(HttpClientTest, LocalAddressBindsOrIsRefused) {
    server.add_file("/f", "x");
    auto bound = client({.local_address = "127.0.0.1"});
    EXPECT_TRUE(fetch(*bound, server.url("/f")).outcome.ok());
    auto wrong_family = client({.local_address = "::1"});
    EXPECT_FALSE(fetch(*wrong_family, server.url("/f")).outcome.ok());
    auto bad = build_http_client({.local_address = "not-an-address"});
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().is<ProtocolError::Http>());
}

// A throw-away CA, a server certificate for 127.0.0.1 and `openssl s_server -WWW` serving
// one file from a temp folder; the server ends after `accepts` connections (or 60 s).
class TlsServer {
public:
    explicit TlsServer(int accepts) {
        ready_ = zyq::test::make_test_certificates(dir_.path());
        if (!ready_) return;
        zyq::test::write_file(dir_ / "file.txt", "secure body");
        zyq::test::Streams piped;
        piped.output_pipe = true;
        server_.emplace("/usr/bin/timeout",
                        std::vector<std::string>{"60", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                                 "server.pem", "-key", "server.key", "-WWW", "-naccept",
                                                 std::to_string(accepts)},
                        std::map<std::string, std::string>{}, dir_.path(), piped);
        while (auto line = server_->read_line()) {
            if (line->rfind("ACCEPT 127.0.0.1:", 0) == 0) {
                port_ = static_cast<std::uint16_t>(std::stoi(line->substr(17)));
                break;
            }
        }
    }
    ~TlsServer() {
        // timeout passes the signal on to the server, which may still wait for a connection
        // when a test stopped early.
        if (server_) {
            server_->signal(SIGTERM);
            server_->wait();
        }
    }
    bool ready() const { return ready_ && port_ != 0; }
    std::string ca_file() const { return (dir_ / "ca.pem").string(); }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/file.txt"; }

private:
    zyq::test::TempDir dir_{"zyq-tls"};
    bool ready_ = false;
    std::optional<zyq::test::Child> server_;
    std::uint16_t port_ = 0;
};

TEST(HttpsClient, ServerIsVerifiedAgainstTheStoreThatSslCertFileNames) {
    TlsServer tls(2);
    ASSERT_TRUE(tls.ready());
    const char* saved = std::getenv("SSL_CERT_FILE");
    std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;

    unsetenv("SSL_CERT_FILE");
    auto system_store = client();
    auto refused = fetch(*system_store, tls.url());
    ASSERT_FALSE(refused.outcome.ok());
    EXPECT_TRUE(refused.outcome.error().is<ProtocolError::Http>());

    setenv("SSL_CERT_FILE", tls.ca_file().c_str(), 1);
    auto test_store = client();
    auto accepted = fetch(*test_store, tls.url());
    if (restore) setenv("SSL_CERT_FILE", restore->c_str(), 1);
    else unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(accepted.outcome.ok()) << accepted.outcome.error().message();
    EXPECT_EQ(accepted.body, "secure body");
}

// --- proxies ---

TEST(ProxyUrl, ParsingAndDefaultPorts) {
    struct Case {
        std::string text, expected;
    };
    const std::vector<Case> cases = {
        {"localhost:3128", "http://localhost:3128"},
        {"127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"proxy.test", "http://proxy.test:80"},
        {"http://proxy.test", "http://proxy.test:80"},
        {"https://proxy.test", "https://proxy.test:443"},
        {"socks5://proxy.test", "socks5://proxy.test:1080"},
        {"socks5h://proxy.test", "socks5h://proxy.test:1080"},
        {"socks4://proxy.test", "socks4://proxy.test:1080"},
        {"socks4a://proxy.test:9050", "socks4a://proxy.test:9050"},
        {"SOCKS5://Proxy.Test:1", "socks5://Proxy.Test:1"},  // a host of a non-special scheme keeps its case
        {"http://proxy.test:80", "http://proxy.test:80"},
        {"  http://u:p%40ss@[::1]:3128/path  ", "http://u:p%40ss@[::1]:3128"},
    };
    for (const auto& c : cases) {
        auto r = parse_proxy_url(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
        EXPECT_EQ(r.value(), c.expected) << c.text;
    }
}

TEST(ProxyUrl, RefusalsAreBuilderErrorsWithoutThePassword) {
    for (std::string text : {"http://proxy.test:99999", "proxy.test:99999", "http://user:secret@[::1", "ftp://proxy.test",
                             "http://user:secret@exa mple.test"}) {
        auto r = parse_proxy_url(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_TRUE(r.error().is<ProtocolError::Http>());
        EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
        auto built = build_http_client({.proxy = text});
        ASSERT_FALSE(built.ok()) << text;
        EXPECT_EQ(built.error().message(), r.error().message());
    }
}

class ProxyTest : public ::testing::Test {
protected:
    ProxyEnv env;
    HttpServer server;
    ProxyServer proxy;
    ProxyServer other;  // must never be used

    std::string proxy_addr() const { return "127.0.0.1:" + std::to_string(proxy.port()); }
    std::string other_addr() const { return "127.0.0.1:" + std::to_string(other.port()); }

    void SetUp() override { server.add_file("/f", "through"); }

    // Fetches /f with a client built from `options`; returns the kinds of proxy use seen.
    std::vector<std::string> fetch_via(const HttpClientOptions& options, const std::string& host = "127.0.0.1") {
        auto c = client(options);
        auto r = fetch(*c, "http://" + host + ":" + std::to_string(server.port()) + "/f");
        EXPECT_TRUE(r.outcome.ok()) << (r.outcome.ok() ? "" : r.outcome.error().message());
        if (r.outcome.ok()) {
            EXPECT_EQ(r.body, "through");
        }
        EXPECT_TRUE(other.uses().empty());
        std::vector<std::string> kinds;
        for (auto& u : proxy.uses()) kinds.push_back(u.kind);
        return kinds;
    }
};

TEST_F(ProxyTest, ConfiguredProxyTextsReachTheProxy) {
    struct Case {
        std::string text;  // "{P}" stands for the proxy's port
        std::string kind;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:{P}", "http"},  // IPv4 address and port, no scheme
        {"localhost:{P}", "http"},  // host name and port, no scheme
        {"http://127.0.0.1:{P}", "http"},
        {" \thttp://127.0.0.1:{P}\n ", "http"},
        {"socks5://127.0.0.1:{P}", "socks5"},
        {"socks5h://localhost:{P}", "socks5"},
        {"socks4://127.0.0.1:{P}", "socks4"},
        {"socks4a://localhost:{P}", "socks4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ProxyServer fresh;
        std::string text = c.text;
        text.replace(text.find("{P}"), 3, std::to_string(fresh.port()));
        auto cl = client({.proxy = text});
        auto r = fetch(*cl, server.url("/f"));
        ASSERT_TRUE(r.outcome.ok()) << r.outcome.error().message();
        EXPECT_EQ(r.body, "through");
        auto uses = fresh.uses();
        ASSERT_EQ(uses.size(), 1u);
        EXPECT_EQ(uses[0].kind, c.kind);
    }
}

TEST_F(ProxyTest, ForwardProxySeesTheAbsoluteUrl) {
    auto kinds = fetch_via({.proxy = proxy_addr()});
    ASSERT_EQ(kinds, std::vector<std::string>{"http"});
    EXPECT_EQ(proxy.uses()[0].target, server.url("/f"));
}

TEST_F(ProxyTest, BlankProxyMeansTheEnvironmentDecides) {
    EXPECT_TRUE(fetch_via({}).empty());
    EXPECT_TRUE(fetch_via({.proxy = "   "}).empty());
    env.set("HTTP_PROXY", proxy_addr());
    EXPECT_EQ(fetch_via({.proxy = " \n "}), std::vector<std::string>{"http"});
}

TEST_F(ProxyTest, EnvironmentVariablesInEitherCase) {
    struct Case {
        const char* name;
        bool used;
    };
    for (auto [name, used] : {Case{"HTTP_PROXY", true}, Case{"http_proxy", true}, Case{"ALL_PROXY", true},
                              Case{"all_proxy", true}, Case{"HTTPS_PROXY", false}, Case{"https_proxy", false}}) {
        SCOPED_TRACE(name);
        ProxyEnv clean;
        ProxyServer fresh;
        clean.set(name, "127.0.0.1:" + std::to_string(fresh.port()));
        auto c = client();
        ASSERT_TRUE(fetch(*c, server.url("/f")).outcome.ok());
        EXPECT_EQ(fresh.uses().size(), used ? 1u : 0u);
    }
}

TEST_F(ProxyTest, SchemeSpecificVariableWinsOverAllProxy) {
    env.set("ALL_PROXY", other_addr());
    env.set("HTTP_PROXY", proxy_addr());
    EXPECT_EQ(fetch_via({}), std::vector<std::string>{"http"});
}

TEST_F(ProxyTest, NoProxyExcludesHosts) {
    env.set("HTTP_PROXY", other_addr());
    env.set("NO_PROXY", "127.0.0.1,localhost");
    EXPECT_TRUE(fetch_via({}).empty());
    ProxyEnv clean;
    clean.set("http_proxy", other_addr());
    clean.set("no_proxy", "localhost");
    EXPECT_TRUE(fetch_via({}, "localhost").empty());
}

TEST_F(ProxyTest, ConfiguredProxyReplacesTheEnvironment) {
    env.set("HTTP_PROXY", other_addr());
    env.set("ALL_PROXY", other_addr());
    env.set("NO_PROXY", "*");  // not applied to a configured proxy
    EXPECT_EQ(fetch_via({.proxy = proxy_addr()}), std::vector<std::string>{"http"});
}

TEST_F(ProxyTest, UpperCaseHttpProxyIsIgnoredUnderCgi) {
    env.set("REQUEST_METHOD", "GET");
    env.set("HTTP_PROXY", other_addr());
    EXPECT_TRUE(fetch_via({}).empty());
}

TEST_F(ProxyTest, UnusableProxyFailsTheRequest) {
    std::uint16_t port;
    {
        ProxyServer gone;
        port = gone.port();
    }
    auto c = client({.proxy = "http://user:secret@127.0.0.1:" + std::to_string(port)});
    auto r = fetch(*c, server.url("/f"));
    ASSERT_FALSE(r.outcome.ok());
    EXPECT_TRUE(r.outcome.error().is<ProtocolError::Http>());
    EXPECT_EQ(r.outcome.error().message().find("secret"), std::string::npos);
    EXPECT_EQ(server.request_count("/f"), 0u);
}

}  // namespace
}  // namespace zyq::protocol
