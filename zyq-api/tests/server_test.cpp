// The server over real connections on 127.0.0.1, relaying to a scripted desktop application.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <openssl/evp.h>

#include "http_client.hpp"
#include "zyq/api/handlers.hpp"
#include "zyq/api/server.hpp"
#include "zyq/common/log.hpp"
#include "zyq/test/fake_app.hpp"
#include "zyq/test/files.hpp"

namespace zyq::api {
namespace {

using namespace zyq::api::test;
using zyq::test::FakeApp;

// zyq_api's server in this process, on an ephemeral port, with two worker threads.
class ApiServer {
public:
    // Listens on port 0 so the system picks a free port, which is read back for clients. The serve
    // coroutine is spawned detached, and two threads run the same io_context. Throws when the
    // listener cannot be opened.
    explicit ApiServer(std::optional<std::string> token = std::nullopt, ServerOptions options = {},
                       std::string address = "127.0.0.1", std::size_t response_budget = kResponseBudget) {
        // State shared by every connection of this server: the optional token and a response
        // budget in bytes for application answers.
        auto state = std::make_shared<AppState>();
        state->token = std::move(token);
        state->response_budget = std::make_shared<ipc::ResponseBudget>(response_budget);
        auto acceptor = open_listener(context_, tcp::endpoint(boost::asio::ip::make_address(address), 0));
        if (!acceptor) throw std::runtime_error("listen: " + acceptor.error().message());
        acceptor_ = std::make_unique<tcp::acceptor>(std::move(*acceptor));
        port_ = acceptor_->local_endpoint().port();
        boost::asio::co_spawn(context_, serve(*acceptor_, state, options), boost::asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    // stop() makes run() return in both threads, and only after joining them are the members
    // destroyed.
    ~ApiServer() {
        context_.stop();
        for (auto& t : threads_) t.join();
    }
    std::uint16_t port() const { return port_; }

private:
    boost::asio::io_context context_;
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

class ServerTest : public ::testing::Test {
protected:
    // The server finds the application under XDG_RUNTIME_DIR when it makes an exchange, as
    // ExchangeOutcomes shows by switching it to an empty directory and getting 503.
    void SetUp() override { ::setenv("XDG_RUNTIME_DIR", app.runtime_dir().c_str(), 1); }

    std::string req(std::string_view method, std::string_view target,
                    std::initializer_list<std::string_view> headers = {}, std::string_view body = {}) {
        return request_text(method, target, server.port(), headers, body);
    }
    // Unlike req, always sends Content-Type application/json and a Content-Length, even for an
    // empty body. The extra headers go before the length.
    std::string add(std::string_view body, std::initializer_list<std::string_view> extra = {}) {
        std::string out = "POST /api/v1/downloads HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                          "\r\nContent-Type: application/json\r\n";
        for (auto h : extra) out += std::string(h) + "\r\n";
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        out += body;
        return out;
    }
    // Each call opens a fresh connection, so one row's answer cannot affect the next.
    Reply once(const std::string& bytes, bool head = false) { return exchange_once(server.port(), bytes, head); }

    // Declared before server, so the fake application is built first and outlives the server's
    // threads.
    FakeApp app;
    ApiServer server;
};

// Routing refusals are answered by the server alone: an empty body, no Content-Type, and an Allow
// header only on 405. The application is never contacted.
TEST_F(ServerTest, RouterAnswersOverTheWire) {
    struct Case {
        std::string_view method;
        std::string_view target;
        unsigned status;
        std::string_view allow;
    };
    const Case cases[] = {
        {"GET", "/", 200, "(none)"},
        {"GET", "/api/v1/health?x=1", 200, "(none)"},
        {"PUT", "/api/v1/downloads", 405, "GET,HEAD,POST"},
        {"OPTIONS", "/", 405, "GET,HEAD"},
        {"GET", "/api/v1/downloads/7", 405, "DELETE"},
        {"GET", "/api/v1/downloads/7/pause", 405, "POST"},
        {"BREW", "/api/v1/downloads/7/resume", 405, "POST"},
        {"GET", "/api/v1/health/", 404, "(none)"},
        {"GET", "/API/v1/health", 404, "(none)"},
        {"POST", "/api/v1/downloads/", 404, "(none)"},
        {"POST", "/api/v1/downloads//pause", 404, "(none)"},
    };
    Connection c(server.port());  // one keep-alive connection carries them all
    for (const auto& k : cases) {
        const Reply r = c.exchange(req(k.method, k.target));
        EXPECT_EQ(r.status, k.status) << k.method << " " << k.target;
        EXPECT_EQ(r.header(http::field::allow), k.allow) << k.method << " " << k.target;
        if (r.status >= 400) {
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(r.header(http::field::content_type), "(none)");
        }
    }
    EXPECT_EQ(app.request_count(), 0u);
}

// A HEAD answer carries the Content-Length of the matching GET body but sends no body bytes.
TEST_F(ServerTest, HeadSendsTheHeadersOfGetWithoutBody) {
    const Reply get = once(req("GET", "/api/v1/health"));
    EXPECT_EQ(get.body, R"({"status":"ok","version":"0.1.0"})");
    EXPECT_EQ(get.header(http::field::content_type), "application/json");

    Connection c(server.port());
    const Reply head = c.exchange(req("HEAD", "/api/v1/health"), true);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header(http::field::content_type), "application/json");
    EXPECT_EQ(head.header(http::field::content_length), std::to_string(get.body.size()));
    EXPECT_EQ(head.body, "");
    // Nothing of a body follows: the next answer on the connection parses cleanly.
    const Reply page = c.exchange(req("HEAD", "/"), true);
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.header(http::field::content_type), "text/html; charset=utf-8");
    // A GET after two HEADs on the same connection still gets the full body, so no stray bytes are
    // left on the connection.
    EXPECT_EQ(c.exchange(req("GET", "/api/v1/health")).body, get.body);
}

// The fake application answers "Ok" to everything. Each relayed request is one JSON line ending in
// a line feed, with the id percent-decoded and then JSON-escaped.
TEST_F(ServerTest, ActionsRelayTheDecodedId) {
    app.set_default(FakeApp::line("\"Ok\""));
    struct Case {
        std::string_view method;
        std::string_view target;
        std::string_view sent;
    };
    const Case cases[] = {
        {"POST", "/api/v1/downloads/a%2Fb/pause", R"({"Pause":{"id":"a/b"}})"},
        {"POST", "/api/v1/downloads/%e2%82%ac/resume", "{\"Resume\":{\"id\":\"\xe2\x82\xac\"}}"},
        {"DELETE", "/api/v1/downloads/50%/", ""},  // trailing slash: no route
        {"DELETE", "/api/v1/downloads/50%", R"({"Cancel":{"id":"50%"}})"},
        {"POST", "/api/v1/downloads/a+b/pause?x=1", R"({"Pause":{"id":"a+b"}})"},
        {"POST", "/api/v1/downloads/a%2Fb%22c%20d/resume", R"({"Resume":{"id":"a/b\"c d"}})"},
    };
    // Counts only rows that reach the application; the trailing-slash row is a 404 and adds none.
    std::size_t expected_requests = 0;
    for (const auto& k : cases) {
        const Reply r = once(req(k.method, k.target));
        if (k.sent.empty()) {
            EXPECT_EQ(r.status, 404u);
            continue;
        }
        EXPECT_EQ(r.status, 200u) << k.target;
        EXPECT_EQ(r.body, R"({"ok":true,"message":"ok"})");
        // Waits until the application has recorded that many lines before reading the last one.
        ASSERT_TRUE(app.wait_for_requests(++expected_requests));
        EXPECT_EQ(app.requests().back(), std::string(k.sent) + "\n");
    }

    // Invalid UTF-8 in the id is refused with 400 before anything is sent, so the request count
    // stays as it was.
    const Reply bad = once(req("POST", "/api/v1/downloads/%FF/pause"));
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.body, "Invalid URL: Invalid UTF-8 in `id`");
    EXPECT_EQ(bad.header(http::field::content_type), "text/plain; charset=utf-8");
    EXPECT_EQ(app.request_count(), expected_requests);
}

// The object and array forms become the same AddDownload message with keys in the order url, path,
// filename. Absent fields are null and unknown keys are dropped.
TEST_F(ServerTest, AddRelaysTheBodyInItsArrayAndObjectForms) {
    app.answer("AddDownload", FakeApp::line(R"({"Added":{"id":"n-1"}})"));
    const Reply object = once(add(R"({"url":"http://h/f","filename":"f.bin","x":[1,{"y":2}]})"));
    EXPECT_EQ(object.status, 200u);
    EXPECT_EQ(object.body, R"({"ok":true,"message":"n-1"})");
    const Reply array = once(add(R"(["http://h/g","g.bin","/tmp/out"])"));
    EXPECT_EQ(array.status, 200u);
    ASSERT_TRUE(app.wait_for_requests(2));
    EXPECT_EQ(app.requests().at(0), R"({"AddDownload":{"url":"http://h/f","path":null,"filename":"f.bin"}})"
                                    "\n");
    EXPECT_EQ(app.requests().at(1), R"({"AddDownload":{"url":"http://h/g","path":"/tmp/out","filename":"g.bin"}})"
                                    "\n");
}

// kBodyLimit is 2 MiB, 2097152 bytes. Padding valid JSON with spaces up to exactly that size is
// accepted, and one byte more is 413 with a fixed text.
TEST_F(ServerTest, BodyLimitIsExactly2MiB) {
    app.set_default(FakeApp::line("\"Ok\""));
    const std::string json = R"({"url":"u"})";
    const std::string exact = json + std::string(kBodyLimit - json.size(), ' ');
    ASSERT_EQ(exact.size(), 2097152u);
    EXPECT_EQ(once(add(exact)).status, 200u);

    const Reply over = once(add(exact + " "));
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

    // Without a length up front the limit still holds, counted as the chunks arrive.
    auto chunked = [&](const std::string& body) {
        std::string out = "POST /api/v1/downloads HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n";
        // Splits the body into 65536-byte chunks with hex size lines; 2097152 bytes make 32
        // chunks, and one byte more adds a 33rd chunk of 1 byte.
        for (std::size_t i = 0; i < body.size(); i += 65536) {
            const std::string part = body.substr(i, 65536);
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            out += size + part + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    EXPECT_EQ(once(chunked(exact)).status, 200u);
    EXPECT_EQ(once(chunked(exact + " ")).status, 413u);
    // Only the two accepted bodies reached the application; the 413 refusals never did.
    EXPECT_EQ(app.request_count(), 2u);
}

// Checks on a token-guarded server run in this order: media type (415), then the body's syntax
// (400) and shape (422), then the token (401). A bad body is therefore refused the same way with
// or without a valid token.
TEST_F(ServerTest, BodyRefusalsComeBeforeTheToken) {
    ApiServer guarded("s3cret");
    auto post = [&](std::string_view content_type, std::string_view body, std::string_view auth = {}) {
        std::string out = "POST /api/v1/downloads HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
        if (!auth.empty()) out += "Authorization: " + std::string(auth) + "\r\n";
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
        return exchange_once(guarded.port(), out);
    };
    struct Case {
        std::string_view content_type;
        std::string_view body;
        unsigned status;
    };
    const Case cases[] = {
        {"", R"({"url":"u"})", 415},
        {"text/plain", R"({"url":"u"})", 415},
        {"application/json", "", 400},
        {"application/json", "{", 400},
        {"application/json", R"(["u",null,null,null])", 400},
        {"application/json", "[]", 422},
        {"application/json", "{}", 422},
        {"application/json", R"({"url":5})", 422},
        {"application/json", R"({"url":"a","url":"b"})", 422},
        {"application/json; charset=utf-8", R"({"url":"u"})", 401},
        {"APPLICATION/JSON", R"({"url":"u"})", 401},
        {"application/problem+json", R"({"url":"u"})", 401},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(post(k.content_type, k.body).status, k.status) << k.content_type << " " << k.body;
    }
    const Reply r = post("application/json", R"({"url":5})");
    EXPECT_TRUE(r.body.starts_with(
        "Failed to deserialize the JSON body into the target type: url: invalid type: "))
        << r.body;
    // With a valid token the request is relayed. The fake application has nothing scripted for it
    // and answers with an Error, which comes back as 400.
    EXPECT_EQ(post("application/json", R"({"url":"u"})", "Bearer s3cret").status, 400u)  // app: no scripted answer
        << "the token passes and the app's Error answer comes back";
    EXPECT_EQ(app.request_count(), 1u);
}

// After the deeply nested body is refused, a fresh connection still gets a 200, so the server is
// still serving.
TEST_F(ServerTest, TwoMebibytesOfOpeningBracketsAreRefused) {
    const std::string brackets(kBodyLimit, '[');
    const Reply r = once(add(brackets));
    EXPECT_TRUE(r.status == 400 || r.status == 422) << r.status << " " << r.body.substr(0, 200);
    EXPECT_EQ(once(req("GET", "/api/v1/health")).status, 200u);
}

// Over the wire the HTTP layer trims whitespace around a header value and matches header names
// without regard to case. Two Authorization headers are refused even when one of them is right. A
// HEAD refusal has no body, while health and the page never need the token.
TEST_F(ServerTest, TokenTableOverTheWire) {
    app.set_default(FakeApp::line(R"({"Downloads":[]})"));
    ApiServer guarded("s3cret");
    auto list = [&](std::initializer_list<std::string_view> headers, bool head = false) {
        return exchange_once(guarded.port(), request_text(head ? "HEAD" : "GET", "/api/v1/downloads", guarded.port(), headers),
                             head);
    };
    EXPECT_EQ(list({}).status, 401u);
    EXPECT_EQ(list({}).body, "missing or invalid bearer token");
    EXPECT_EQ(list({"Authorization: Bearer s3cret"}).status, 200u);
    EXPECT_EQ(list({"Authorization: Bearer s3cret"}).body, "[]");
    // The HTTP layer trims what surrounds a value.
    EXPECT_EQ(list({"Authorization:    Bearer s3cret   "}).status, 200u);
    EXPECT_EQ(list({"authorization: Bearer s3cret"}).status, 200u);
    EXPECT_EQ(list({"Authorization: bearer s3cret"}).status, 401u);
    EXPECT_EQ(list({"Authorization: Bearer  s3cret"}).status, 401u);
    EXPECT_EQ(list({"Authorization:"}).status, 401u);
    EXPECT_EQ(list({"Authorization: Basic s3cret", "Authorization: Bearer s3cret"}).status, 401u);
    const Reply head = list({}, true);
    EXPECT_EQ(head.status, 401u);
    EXPECT_EQ(head.body, "");

    // Health and the page never ask for the token.
    EXPECT_EQ(exchange_once(guarded.port(), request_text("GET", "/api/v1/health", guarded.port(), {})).status, 200u);
    EXPECT_EQ(exchange_once(guarded.port(), request_text("GET", "/", guarded.port(), {"Authorization: x"})).status,
              200u);

    // An empty token cannot be matched: the trimmed header "Bearer " becomes "Bearer", so the
    // request is refused.
    ApiServer empty_token("");
    const Reply empty = exchange_once(empty_token.port(),
                                      request_text("GET", "/api/v1/downloads", empty_token.port(), {"Authorization: Bearer "}));
    EXPECT_EQ(empty.status, 401u);
}

// Scripted answers are used in order, one per exchange: a list, an Error (502 for a list), a Pong
// (a list of "[]"), an Error for a pause (400 JSON), and a close without an answer (503 "empty IPC
// response").
TEST_F(ServerTest, ExchangeOutcomes) {
    app.push(FakeApp::line(R"({"Downloads":[{"id":"1","url":"u","file_name":"f","status":"Paused","downloaded_bytes":3,"speed_bps":0}]})"));
    app.push(FakeApp::line(R"({"Error":"app is busy"})"));
    app.push(FakeApp::line(R"({"Pong":{"version":"1"}})"));
    app.push(FakeApp::line(R"({"Error":"no such download"})"));
    app.push(FakeApp::close_at_once());

    Reply r = once(req("GET", "/api/v1/downloads"));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"([{"id":"1","url":"u","file_name":"f","status":"Paused","total_bytes":null,)"
                      R"("downloaded_bytes":3,"speed_bps":0}])");
    r = once(req("GET", "/api/v1/downloads"));
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body, "app is busy");
    r = once(req("GET", "/api/v1/downloads"));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "[]");
    r = once(req("POST", "/api/v1/downloads/1/pause"));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"ok":false,"message":"no such download"})");
    r = once(req("POST", "/api/v1/downloads/1/resume"));
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, "empty IPC response");

    // The application is not running at all.
    zyq::test::TempDir nowhere;
    ::setenv("XDG_RUNTIME_DIR", nowhere.path().c_str(), 1);
    // With the runtime directory pointing at an empty directory, list, action and add requests
    // alike get 503 with the errno 2 text.
    for (const std::string& bytes : {req("GET", "/api/v1/downloads"), req("DELETE", "/api/v1/downloads/1"),
                                     add(R"({"url":"u"})")}) {
        r = once(bytes);
        EXPECT_EQ(r.status, 503u);
        EXPECT_EQ(r.body, "I/O error: No such file or directory (os error 2)");
    }
}

// Origin and Host refusals are 403 bodies starting "forbidden: " and are decided before any relay.
// Of the 200 rows, only the add and the pause reach the application, hence the count of 2.
TEST_F(ServerTest, ForeignOriginsAndHostsAreRefused) {
    app.set_default(FakeApp::line("\"Ok\""));
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string bytes;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {add(R"({"url":"http://evil/x","path":"/home"})", {"Origin: http://evil.example"}), 403},
        {add(R"({"url":"u"})", {"Origin: null"}), 403},
        {req("POST", "/api/v1/downloads/1/pause", {"Origin: http://127.0.0.1:1"}), 403},
        {req("GET", "/api/v1/downloads", {"Host: rebound.example:" + std::to_string(server.port())}), 403},
        {req("GET", "/", {"Host: rebound.example"}), 403},
        {add(R"({"url":"u"})", {own}), 200},
        {req("POST", "/api/v1/downloads/1/pause", {own}), 200},
        {req("GET", "/api/v1/health", {"Host: localhost:" + std::to_string(server.port())}), 200},
    };
    for (const auto& k : cases) {
        const Reply r = once(k.bytes);
        EXPECT_EQ(r.status, k.status) << k.bytes.substr(0, 120);
        if (r.status == 403) {
            EXPECT_TRUE(r.body.starts_with("forbidden: ")) << r.body;
        }
    }
    EXPECT_EQ(app.request_count(), 2u);
}

// The server sends 100 Continue only once the route, method, media type and declared length are
// accepted. Otherwise it sends the refusal at once and closes the connection, since the unsent
// body would follow. The token is checked only after the body, so a guarded server still sends 100
// and then 401.
TEST_F(ServerTest, ExpectContinueComesOnlyAfterTheRouteAndMediaTypeChecks) {
    app.set_default(FakeApp::line(R"({"Added":{"id":"9"}})"));
    const std::string body = R"({"url":"u"})";
    auto head = [&](std::string_view target, std::string_view content_type, std::size_t length) {
        return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
               std::string(content_type) + "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(length) +
               "\r\n\r\n";
    };
    {
        Connection c(server.port());
        const Reply go_on = c.exchange(head("/api/v1/downloads", "application/json", body.size()));
        EXPECT_EQ(go_on.status, 100u);
        const Reply done = c.exchange(body);
        EXPECT_EQ(done.status, 200u);
        EXPECT_EQ(done.body, R"({"ok":true,"message":"9"})");
    }
    struct Refusal {
        std::string target;
        std::string content_type;
        std::size_t length;
        unsigned status;
    };
    const Refusal refusals[] = {
        {"/api/v1/downloads", "text/plain", body.size(), 415},
        {"/api/v1/downloads", "application/json", kBodyLimit + 1, 413},
        {"/api/v1/download", "application/json", body.size(), 404},
        {"/api/v1/health", "application/json", body.size(), 405},
    };
    for (const auto& k : refusals) {
        Connection c(server.port());
        const Reply r = c.exchange(head(k.target, k.content_type, k.length));  // no body sent
        EXPECT_EQ(r.status, k.status) << k.target;
        EXPECT_TRUE(c.closed_by_server());
    }
    // The token is checked after the body, so a guarded server still asks for it.
    ApiServer guarded("t");
    Connection c(guarded.port());
    EXPECT_EQ(c.exchange(head("/api/v1/downloads", "application/json", body.size())).status, 100u);
    EXPECT_EQ(c.exchange(body).status, 401u);
    // Only the first accepted add reached the application; every other request on both servers
    // stopped before the relay.
    EXPECT_EQ(app.request_count(), 1u);
}

// A body on a route that does not use it, even 300000 bytes with a foreign type, is read and
// dropped. The keep-alive connection then carries the next request.
TEST_F(ServerTest, IgnoredBodiesAreReadAndDropped) {
    app.set_default(FakeApp::line("\"Ok\""));
    Connection c(server.port());
    const std::string big(300000, 'x');
    EXPECT_EQ(c.exchange(req("POST", "/api/v1/downloads/1/pause", {"Content-Type: text/plain"}, big)).status, 200u);
    EXPECT_EQ(c.exchange(req("GET", "/api/v1/health", {}, "ignored")).status, 200u);
    EXPECT_EQ(app.request_count(), 1u);
}

// The HTTP/2 connection preface gets no HTTP/1.1 answer; the server just closes.
TEST_F(ServerTest, OtherProtocolsAreClosedWithoutAnswer) {
    Connection c(server.port());
    c.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    EXPECT_TRUE(c.closed_by_server());
}

// Eight exchanges wait on the application at once while a ninth is answered, so a waiting exchange
// does not keep one of the two worker threads busy.
TEST_F(ServerTest, ManyExchangesWaitAtOnceWithoutHoldingAThreadEach) {
    // Eight list requests hang in the application; the server (two threads) still answers more.
    for (int i = 0; i < 8; ++i) app.push(FakeApp::never_answer());
    // The first eight requests use the scripted never_answer entries; the default answers only the
    // ninth.
    app.set_default(FakeApp::line(R"({"Downloads":[]})"));
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<Connection>(server.port()));
        held.back()->send(req("GET", "/api/v1/downloads"));
    }
    ASSERT_TRUE(app.wait_for_requests(8));
    const Reply r = once(req("GET", "/api/v1/downloads"));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "[]");
}

// The CSP source of an inline element's content, computed here with OpenSSL.
std::string sha256_source(std::string_view content) {
    // The policy hash source is the element text's SHA-256, in base64 and quoted as 'sha256-...'.
    // The buffer holds 4 characters per 3 digest bytes, rounded up, plus the zero EVP_EncodeBlock
    // writes; a 32-byte digest gives 44 characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr), 1);
    unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(base64, digest, static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(n)) + "'";
}

// The text between <tag> and </tag>, which must occur once.
std::string element_content(const std::string& page, const std::string& tag) {
    // The text starts after "<tag>", whose length is the tag's plus 2 for the angle brackets; for
    // "script" the content starts 8 bytes after the opening '<'. The rfind check fails the test
    // when the opening tag occurs twice.
    const auto open = page.find("<" + tag + ">");
    const auto close = page.find("</" + tag + ">");
    EXPECT_NE(open, std::string::npos) << tag;
    EXPECT_EQ(page.rfind("<" + tag + ">"), open) << tag;
    if (open == std::string::npos || close == std::string::npos) return {};
    const auto from = open + tag.size() + 2;
    return page.substr(from, close - from);
}

// The page's Content-Security-Policy must be exactly this string, with the hashes of its one
// script and one style element. A HEAD answer carries the same policy and frame header, and the
// page has no Cache-Control.
TEST_F(ServerTest, ThePageAllowsOnlyItsOwnScriptAndStyleAndNoFraming) {
    const Reply page = once(req("GET", "/"));
    ASSERT_EQ(page.status, 200u);
    const std::string expected = "default-src 'none'; script-src " + sha256_source(element_content(page.body, "script")) +
                                 "; style-src " + sha256_source(element_content(page.body, "style")) +
                                 "; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
    EXPECT_EQ(page.header("Content-Security-Policy"), expected);
    EXPECT_EQ(page.header(http::field::x_frame_options), "DENY");
    EXPECT_EQ(page.header(http::field::cache_control), "(none)");
    // No inline handler or inline style attribute that the policy would block.
    for (std::string_view banned : {" style=", " onclick=", " onload=", "javascript:"}) {
        EXPECT_EQ(page.body.find(banned), std::string::npos) << banned;
    }

    Connection c(server.port());
    const Reply head = c.exchange(req("HEAD", "/"), true);
    EXPECT_EQ(head.header("Content-Security-Policy"), expected);
    EXPECT_EQ(head.header(http::field::x_frame_options), "DENY");
}

// Every answer carries nosniff. Cache-Control no-store appears exactly on answers of the download
// routes, refusals included. Health, the page, 404, 405 and Host refusals have none.
TEST_F(ServerTest, NothingIsSniffedAndNoDownloadAnswerIsStored) {
    // Scripted in order for the list, the pause, the delete (Error, so 400) and the resume (closed
    // at once, so 503).
    app.push(FakeApp::line(R"({"Downloads":[]})"));
    app.push(FakeApp::line("\"Ok\""));
    app.push(FakeApp::line(R"({"Error":"no such download"})"));
    app.push(FakeApp::close_at_once());
    ApiServer guarded("s3cret");
    struct Case {
        std::string bytes;
        unsigned status;
        bool no_store;  // an answer of a download route
    };
    const std::vector<Case> cases = {
        {req("GET", "/"), 200, false},
        {req("GET", "/api/v1/health"), 200, false},
        {req("GET", "/api/v1/downloads"), 200, true},
        {req("POST", "/api/v1/downloads/1/pause"), 200, true},
        {req("DELETE", "/api/v1/downloads/1"), 400, true},
        {req("POST", "/api/v1/downloads/1/resume"), 503, true},
        {req("POST", "/api/v1/downloads/%FF/resume"), 400, true},
        {add("{"), 400, true},
        {add("{}"), 422, true},
        {req("POST", "/api/v1/downloads", {"Content-Type: text/plain"}, "x"), 415, true},
        {req("GET", "/nowhere"), 404, false},
        {req("PUT", "/api/v1/downloads"), 405, false},
        {req("GET", "/", {"Host: rebound.example"}), 403, false},
    };
    for (const auto& k : cases) {
        const Reply r = once(k.bytes);
        const std::string what = k.bytes.substr(0, k.bytes.find('\r'));
        EXPECT_EQ(r.status, k.status) << what;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
        EXPECT_EQ(r.header(http::field::cache_control), k.no_store ? "no-store" : "(none)") << what;
    }
    // A token refusal from a guarded server is a download-route answer too, so it also carries
    // no-store.
    const Reply refused = exchange_once(guarded.port(), request_text("GET", "/api/v1/downloads", guarded.port()));
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(refused.header(http::field::cache_control), "no-store");
}

// A 300 ms request timeout closes a connection that sends nothing, one that stops partway through
// a head, and one left idle after an answer.
TEST(ServerTimeouts, SilentAndIdleConnectionsAreClosed) {
    ServerOptions options;
    options.request_timeout = std::chrono::milliseconds(300);
    ApiServer server(std::nullopt, options);
    {
        Connection silent(server.port());
        EXPECT_TRUE(silent.closed_by_server());
    }
    {
        Connection partial(server.port());
        partial.send("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        EXPECT_TRUE(partial.closed_by_server());
    }
    {
        Connection idle(server.port());
        EXPECT_EQ(idle.exchange(request_text("GET", "/api/v1/health", server.port())).status, 200u);
        EXPECT_TRUE(idle.closed_by_server());
    }
}

// Per the rows: an absolute-form target is served. HTTP/1.1 without a Host, or with two Host
// headers, is 400, while HTTP/1.0 needs none. Empty lines before a request are skipped. A transfer
// coding other than plain chunked is 501. Oversized bodies are 413 even on a route that ignores
// its body.
TEST_F(ServerTest, HttpAsClientsExpectIt) {
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string bytes;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"GET http://127.0.0.1:" + port + "/api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 200},
        {"GET /api/v1/health HTTP/1.1\r\n\r\n", 400},
        {"GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: attacker.example\r\n\r\n", 400},
        {"GET /api/v1/health HTTP/1.0\r\n\r\n", 200},
        {"\r\n\r\nGET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
        {"POST /api/v1/downloads/1/pause HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\nxyz", 501},
        {"POST /api/v1/downloads/1/pause HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
         "3\r\nxyz\r\n0\r\n\r\n",
         501},
        // A body that no route reads has the same limit as one that is read.
        {"POST /api/v1/downloads/1/pause HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
             std::to_string(kBodyLimit + 1) + "\r\n\r\n",
         413},
        {"POST /api/v1/downloads/1/pause HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
             [] {
                 // One chunk of kBodyLimit + 1 bytes, its size line written in hex.
                 char size[16];
                 std::snprintf(size, sizeof size, "%zx\r\n", kBodyLimit + 1);
                 return size + std::string(kBodyLimit + 1, 'x') + "\r\n0\r\n\r\n";
             }(),
         413},
    };
    for (const auto& k : cases) {
        const Reply r = once(k.bytes);
        EXPECT_EQ(r.status, k.status) << k.bytes.substr(0, 120);
        // Every answer is dated, whatever its status.
        const std::string date = r.header(http::field::date);
        // An HTTP date has a fixed length of 29 characters ending in " GMT", and every answer here
        // must carry one.
        EXPECT_EQ(date.size(), 29u) << date;
        EXPECT_TRUE(date.ends_with(" GMT")) << date;
    }
    EXPECT_EQ(app.request_count(), 0u);

    // Empty lines between requests on one connection are skipped too.
    Connection c(server.port());
    EXPECT_EQ(c.exchange(req("GET", "/api/v1/health")).status, 200u);
    EXPECT_EQ(c.exchange("\r\n" + req("GET", "/api/v1/health")).status, 200u);

    ApiServer guarded("s3cret");
    const Reply refused = exchange_once(guarded.port(), request_text("GET", "/api/v1/downloads", guarded.port()));
    EXPECT_EQ(refused.status, 401u);
    // Only the token refusal carries WWW-Authenticate with the Bearer scheme; the page does not.
    EXPECT_EQ(refused.header(http::field::www_authenticate), "Bearer");
    EXPECT_EQ(once(req("GET", "/")).header(http::field::www_authenticate), "(none)");
}

// A request head of about 12 KB of cookies is read. A single 70000-byte header line is over the 64
// KiB limit: it gets 431 with a plain-text body, and the connection is closed.
TEST_F(ServerTest, LargeHeadsAreReadUpTo64KiB) {
    // Three 4 KB cookies, as other local web apps may set them for 127.0.0.1.
    const std::string cookie(4000, 'c');
    const Reply r = once(req("GET", "/", {"Cookie: a=" + cookie, "Cookie: b=" + cookie, "Cookie: c=" + cookie}));
    EXPECT_EQ(r.status, 200u);

    Connection c(server.port());
    const Reply big = c.exchange(req("GET", "/", {"Cookie: a=" + std::string(70000, 'c')}));
    EXPECT_EQ(big.status, 431u);
    EXPECT_FALSE(big.body.empty());
    EXPECT_EQ(big.header(http::field::content_type), "text/plain; charset=utf-8");
    EXPECT_TRUE(c.closed_by_server());
}

// The second request arrives together with the first but is answered only after the first's
// delayed exchange, in order, on the same connection.
TEST_F(ServerTest, PipelinedRequestIsServedAfterTheExchange) {
    app.push(FakeApp::delayed(FakeApp::line(R"({"Downloads":[]})"), std::chrono::milliseconds(300)));
    Connection c(server.port());
    c.send(req("GET", "/api/v1/downloads") + req("GET", "/api/v1/health"));
    const Reply list = c.read();
    EXPECT_EQ(list.status, 200u);
    EXPECT_EQ(list.body, "[]");
    EXPECT_EQ(c.read().body, R"({"status":"ok","version":"0.1.0"})");
}

// A client that closes, or only shuts down its sending side, while its request waits on the
// application has gone: the exchange is closed.
TEST_F(ServerTest, AbandonedRequestClosesItsExchange) {
    // For each of three routes the client closes fully, or only shuts down its sending side, while
    // the application holds the request. The application must see each exchange closed. `closed`
    // counts these closes across all six runs.
    app.set_default(FakeApp::never_answer());
    std::size_t closed = 0;
    for (const bool half_close : {false, true}) {
        for (const std::string& bytes : {req("GET", "/api/v1/downloads"), req("DELETE", "/api/v1/downloads/1"),
                                         add(R"({"url":"u"})")}) {
            const std::string what = (half_close ? "half-closed: " : "closed: ") + bytes.substr(0, 40);
            {
                Connection c(server.port());
                c.send(bytes);
                // Waits until the request has reached the application, so the client leaves while
                // its exchange is waiting.
                ASSERT_TRUE(app.wait_for_requests(app.request_count() + 1));
                if (half_close) {
                    c.shutdown_send();
                    EXPECT_TRUE(app.wait_for_client_closes(++closed, std::chrono::seconds(5))) << what;
                    EXPECT_TRUE(c.closed_by_server()) << "nothing is answered: " << what;
                }
            }  // the client leaves without its answer
            if (!half_close) {
                EXPECT_TRUE(app.wait_for_client_closes(++closed, std::chrono::seconds(5))) << what;
            }
        }
    }
}

// A client whose request waits on the application may queue more behind it than the next
// request's head: the rest is read and dropped, so that its leaving is still seen, and one that
// goes on sending past a whole request is closed. Either way its exchange is closed.
TEST_F(ServerTest, ClientsThatQueuedMoreThanAHeadAreStillWatched) {
    // A request followed by 128 KiB of other bytes is still watched: the extra bytes are read and
    // dropped, so the client's leaving is noticed.
    app.set_default(FakeApp::never_answer());
    const std::string queued(128 * 1024, 'x');
    {
        Connection c(server.port());
        c.send(req("GET", "/api/v1/downloads") + queued);
        ASSERT_TRUE(app.wait_for_requests(1));
    }  // gone without its answer
    EXPECT_TRUE(app.wait_for_client_closes(1, std::chrono::seconds(5))) << "queued, then gone";

    Connection flood(server.port());
    flood.send(req("GET", "/api/v1/downloads"));
    ASSERT_TRUE(app.wait_for_requests(2));
    const std::string mebibyte(1024 * 1024, 'x');
    // Up to 16 MiB is sent in 1 MiB pieces; try_send gives up when the server closes or stops
    // reading, so the loop cannot hang.
    int sent = 0;  // until the server closes the connection (or stops reading)
    while (sent < 16 && flood.try_send(mebibyte)) ++sent;
    EXPECT_TRUE(app.wait_for_client_closes(2, std::chrono::seconds(5))) << "still connected, sending on";

    // A client that stays gets its answer; what it queued is lost, so the connection ends.
    app.push(FakeApp::delayed(FakeApp::line(R"({"Downloads":[]})"), std::chrono::milliseconds(300)));
    // A client that stays gets its delayed answer. The bytes it queued were dropped, so the server
    // then closes rather than reading them as a next request.
    Connection stays(server.port());
    stays.send(req("GET", "/api/v1/downloads") + queued);
    const Reply r = stays.read();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "[]");
    EXPECT_TRUE(stays.closed_by_server());
}

// The application's answers take their memory from one budget of the process, four times their
// line's length (its line feed not counted) once it has ended (the answer and the body built from
// it): a line of a quarter of the budget fits, one byte more fails the exchange as a failing
// application does, and an exchange gives its share back when its answer has been sent.
TEST(ServerBudget, AnAnswerOverTheResponseBudgetIs503) {
    // A budget of 65536 bytes makes kLongest 16384. error_line(size) has 13 bytes of framing, line
    // feed included. A size of kLongest + 1 is a 16384-byte line, charged 4 × 16384 = 65536, which
    // fits. kLongest + 2 is charged 65540, which is over the budget and gives 503.
    FakeApp app;
    ::setenv("XDG_RUNTIME_DIR", app.runtime_dir().c_str(), 1);
    constexpr std::size_t kBudget = 64 * 1024;
    constexpr std::size_t kLongest = kBudget / 4;
    ApiServer server(std::nullopt, {}, "127.0.0.1", kBudget);
    // {"Error":"eee..."} and its line feed, `size` bytes in all.
    const auto error_line = [](std::size_t size) {
        return FakeApp::line(R"({"Error":")" + std::string(size - 13, 'e') + "\"}");
    };
    const std::string over_text = "I/O error: IPC responses in progress would hold more than 65536 bytes";
    struct Case {
        std::string bytes;
        std::size_t line;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {request_text("GET", "/api/v1/downloads", server.port()), kLongest + 1, 502},
        {request_text("GET", "/api/v1/downloads", server.port()), kLongest + 2, 503},
        {request_text("POST", "/api/v1/downloads/1/pause", server.port()), kLongest + 2, 503},
        {request_text("POST", "/api/v1/downloads/1/pause", server.port()), kLongest + 1, 400},
        {request_text("GET", "/api/v1/downloads", server.port()), kLongest + 1, 502},
    };
    // Rows alternate fitting and failing lines on both routes. A line that fits after a failure
    // shows that each exchange gives back its share.
    for (const auto& k : cases) {
        app.push(error_line(k.line));
        const Reply r = exchange_once(server.port(), k.bytes);
        const std::string what = k.bytes.substr(0, k.bytes.find('\r')) + ", line of " + std::to_string(k.line);
        EXPECT_EQ(r.status, k.status) << what;
        if (k.status == 503) {
            EXPECT_EQ(r.body.substr(0, 200), over_text) << what;
        } else {
            // A line that fits is relayed whole: as raw 502 text for a list, or inside the 400
            // JSON for a pause.
            EXPECT_NE(r.body.find(std::string(k.line - 13, 'e')), std::string::npos) << what << ": the whole text";
        }
    }
}

// Answers released together that each fit the budget alone but not all at once: a line that
// needs more room waits for it, and when every line waits the youngest gives way, so at least
// one is always served whole; any other is served whole too, or refused as over the budget.
TEST(ServerBudget, OfAnswersThatEachFitAloneOneIsAlwaysServed) {
    // Each list is a bit under a quarter of the 1 MiB budget, so not all eight fit at once. Every
    // round each answer is held with FakeApp::after and the count kTogether × (round + 1), the
    // requests made so far.
    FakeApp app;
    ::setenv("XDG_RUNTIME_DIR", app.runtime_dir().c_str(), 1);
    constexpr std::size_t kBudget = 1024 * 1024;
    ApiServer server(std::nullopt, {}, "127.0.0.1", kBudget);
    const FakeApp::Answer list = FakeApp::list_of(kBudget / 4 - 1024);
    // The expected body is the answer line without its 13-byte `{"Downloads":` prefix and its last
    // 2 bytes, the closing brace and the line feed.
    const std::string body = list.bytes.substr(13, list.bytes.size() - 13 - 2);  // the items
    const std::string over_text = "I/O error: IPC responses in progress would hold more than 1048576 bytes";
    constexpr std::size_t kTogether = 8;
    constexpr std::size_t kRounds = 20;
    for (std::size_t round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < kTogether; ++i) app.push(FakeApp::after(list, kTogether * (round + 1)));
        std::vector<std::unique_ptr<Connection>> clients;
        for (std::size_t i = 0; i < kTogether; ++i) {
            clients.push_back(std::make_unique<Connection>(server.port()));
            clients.back()->send(request_text("GET", "/api/v1/downloads", server.port()));
        }
        std::size_t served = 0;
        std::size_t refused = 0;
        for (auto& c : clients) {
            const Reply r = c->read();
            if (r.status == 200 && r.body == body) ++served;
            if (r.status == 503 && r.body == over_text) ++refused;
        }
        EXPECT_GE(served, 1u) << "round " << round << ": " << refused << " refused";
        // Every client gets either the whole list or the budget refusal, never a partial or other
        // answer.
        EXPECT_EQ(served + refused, kTogether) << "round " << round;
    }
}

// The deadlines in these tests are short; each wait is several times the deadline.
TEST(ServerDeadlines, StalledRequestsAndUnreadAnswersLoseTheConnection) {
    // Under a 300 ms deadline, a body that stops after one byte loses its connection. This holds
    // for a route that drops its body, for one that reads it, and for a chunk announced as 0x64,
    // that is 100, bytes. None of them reaches the application.
    FakeApp app;
    ::setenv("XDG_RUNTIME_DIR", app.runtime_dir().c_str(), 1);
    ServerOptions options;
    options.request_timeout = std::chrono::milliseconds(300);
    ApiServer server(std::nullopt, options);
    const std::string port = std::to_string(server.port());
    // One byte of a body, then nothing: on a route that drops the body and on one that reads it.
    for (const std::string head :
         {"POST /api/v1/downloads/1/pause HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n",
          "POST /api/v1/downloads HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
          "Content-Length: 100\r\n\r\n",
          "POST /api/v1/downloads HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
          "Transfer-Encoding: chunked\r\n\r\n64\r\n"}) {
        Connection c(server.port());
        c.send(head + "x");
        EXPECT_TRUE(c.closed_by_server()) << head.substr(0, 40);
    }
    EXPECT_EQ(app.request_count(), 0u);

    // An answer that the client does not read: its write has the same deadline.
    std::string list = R"({"Downloads":[)";
    // 32768 items of over 1000 bytes each make an answer far larger than the socket buffers. Its
    // write therefore stalls while the client does not read, and the write deadline cuts the
    // connection.
    const std::string item = R"({"id":"1","url":"u","file_name":")" + std::string(1000, 'f') +
                             R"(","status":"Paused","total_bytes":1,"downloaded_bytes":1,"speed_bps":0})";
    const std::size_t items = 32 * 1024;
    for (std::size_t i = 0; i < items; ++i) list += (i ? "," : "") + item;
    list += "]}";
    app.set_default(FakeApp::line(list));
    Connection reader(server.port());
    reader.send(request_text("GET", "/api/v1/downloads", server.port()));
    ASSERT_TRUE(app.wait_for_requests(1));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // After 2 s of not reading, the read must fail with a system error, because the connection
    // ended before the whole answer was sent.
    EXPECT_THROW(reader.read(), boost::system::system_error) << "the whole answer arrived";
}

TEST(ServerListener, AllInterfacesAdmitOnlyThisMachinesNamesWithoutAToken) {
    FakeApp app;
    ::setenv("XDG_RUNTIME_DIR", app.runtime_dir().c_str(), 1);
    app.set_default(FakeApp::line(R"({"Downloads":[]})"));
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    struct Case {
        std::string host;
        unsigned open;     // 0.0.0.0 without a token
        unsigned guarded;  // 0.0.0.0 with a token (sent)
        unsigned mapped;   // ::ffff:127.0.0.1 without a token, a loopback listener
    };
    const std::vector<Case> cases = {
        {"attacker.example:7890", 403, 200, 403},
        {"127.0.0.1:7890", 200, 200, 200},
        {"localhost:7890", 200, 200, 200},
        {"192.168.1.20:7890", 200, 200, 403},
        {"[fe80::1]:7890", 200, 200, 403},
        {std::string(name) + ":7890", 200, 200, 403},
        {std::string(name) + ".local", 200, 200, 403},
        {std::string(name) + ".attacker.example", 403, 200, 403},
    };
    ApiServer open(std::nullopt, {}, "0.0.0.0");
    ApiServer guarded("t", {}, "0.0.0.0");
    ApiServer mapped(std::nullopt, {}, "::ffff:127.0.0.1");
    for (const auto& k : cases) {
        auto status = [&](const ApiServer& s, std::initializer_list<std::string_view> extra) {
            std::string bytes = "GET /api/v1/downloads HTTP/1.1\r\nHost: " + k.host + "\r\n";
            for (auto h : extra) bytes += std::string(h) + "\r\n";
            return exchange_once(s.port(), bytes + "\r\n").status;  // always to 127.0.0.1
        };
        EXPECT_EQ(status(open, {}), k.open) << k.host;
        EXPECT_EQ(status(guarded, {"Authorization: Bearer t"}), k.guarded) << k.host;
        EXPECT_EQ(status(mapped, {}), k.mapped) << k.host;
    }
}

// A connection whose task throws loses only itself: the fault is in the server's log with its
// text, and the server goes on serving.
TEST(ServerFaults, AConnectionsExceptionIsLoggedWithItsText) {
    // The connection_start hook throws on the first connection only. That connection is closed,
    // its exception text is logged at ERROR, and the next connection is served.
    log::Capture captured("zyq=info");  // zyq_api's own filter
    std::atomic<int> connections{0};
    ServerOptions options;
    options.connection_start = [&] {
        if (connections++ == 0) throw std::runtime_error("injected connection fault");
    };
    ApiServer server(std::nullopt, options);
    {
        Connection failing(server.port());
        failing.send(request_text("GET", "/api/v1/health", server.port()));
        EXPECT_TRUE(failing.closed_by_server());
    }
    // Logged once the task has unwound, which may be just after the close.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (captured.text().find("injected connection fault") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(captured.text().find(" ERROR zyq_api::server: connection failed err=injected connection fault\n"),
              std::string::npos)
        << captured.text();
    EXPECT_EQ(exchange_once(server.port(), request_text("GET", "/api/v1/health", server.port())).status, 200u);
}

// On an IPv6 loopback listener, a bracketed [::1] Host and a matching http Origin with the same
// port are both accepted.
TEST(ServerListener, IPv6Loopback) {
    ApiServer v6(std::nullopt, {}, "::1");
    Connection c(v6.port(), "::1");
    const std::string port = std::to_string(v6.port());
    EXPECT_EQ(c.exchange("GET /api/v1/health HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n").status, 200u);
    EXPECT_EQ(c.exchange("GET / HTTP/1.1\r\nHost: [::1]:" + port + "\r\nOrigin: http://[::1]:" + port + "\r\n\r\n").status, 200u);
}

}  // namespace
}  // namespace zyq::api
