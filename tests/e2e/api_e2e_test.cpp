// The built zyq_api: its command line, start-up line and listener, and the dashboard page in a
// real browser (headless Chromium driven by tests/dashboard/dashboard.mjs).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "http_client.hpp"
#include "zyq/test/fake_app.hpp"
#include "zyq/test/loopback.hpp"
#include "zyq/test/sanitizer.hpp"

namespace zyq::api {
namespace {

using namespace zyq::e2e;
using zyq::test::FakeApp;

const std::string kApi = ZYQ_API_BINARY;

std::string line_for(std::uint16_t port) {
    return "ZYQ REST API & Dashboard listening at http://127.0.0.1:" + std::to_string(port) + "\n";
}

// zyq_api on 127.0.0.1:port, relaying to `app`; waits for its start-up line.
class RunningApi {
public:
    RunningApi(const FakeApp& app, std::uint16_t port, std::vector<std::string> extra = {})
        : port_(port), child_(kApi, args(port, std::move(extra)), {{"XDG_RUNTIME_DIR", app.runtime_dir().string()}}) {
        started_ = eventually([&] { return child_.out_so_far() == line_for(port); });
    }
    ~RunningApi() { child_.signal(SIGTERM); }
    bool started() const { return started_; }
    pid_t pid() const { return child_.pid(); }
    long peak_rss_kib() const { return child_.peak_rss_kib(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    RunResult stop() {
        child_.signal(SIGTERM);
        return child_.wait();
    }

private:
    static std::vector<std::string> args(std::uint16_t port, std::vector<std::string> extra) {
        std::vector<std::string> a{"--listen", "127.0.0.1:" + std::to_string(port)};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::uint16_t port_;
    Child child_;
    bool started_ = false;
};

TEST(ApiProgram, CommandLineStatuses) {
    const RunResult help = run(kApi, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("ZYQ REST API & Remote Dashboard"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--listen <LISTEN>"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--token <TOKEN>"), std::string::npos) << help.out;
    for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
             {"--version"}, {"-V"}, {"--listen", "localhost:7890"}, {"-l", "127.0.0.1"}, {"--token"}, {"extra"}}) {
        const RunResult r = run(kApi, bad);
        EXPECT_EQ(r.status, 2) << bad.at(0) << " " << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(ApiProgram, StartUpLineAndSecondInstance) {
    FakeApp app;
    const std::uint16_t port = free_port();
    RunningApi first(app, port);
    ASSERT_TRUE(first.started());
    EXPECT_EQ(test::exchange_once(port, test::request_text("GET", "/api/v1/health", port)).status, 200u);

    const RunResult second = run(kApi, {"-l", "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_TRUE(second.err.starts_with("Error: ")) << second.err;
    EXPECT_NE(second.err.find("98"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("Address already in use"), std::string::npos) << second.err;
}

TEST(ApiProgram, Ipv6StartUpLine) {
    const std::uint16_t port = free_port();
    Child api(kApi, {"--listen", "[::1]:" + std::to_string(port)});
    EXPECT_TRUE(eventually([&] {
        return api.out_so_far() == "ZYQ REST API & Dashboard listening at http://[::1]:" + std::to_string(port) + "\n";
    })) << api.out_so_far();
    api.signal(SIGTERM);
}

TEST(ApiProgram, RestartBindsWhileOldConnectionsLinger) {
    FakeApp app;
    const std::uint16_t port = free_port();
    {
        RunningApi first(app, port);
        ASSERT_TRUE(first.started());
        // The server closes first, so its side of the connection waits in TIME_WAIT.
        test::Connection c(port);
        const auto r = c.exchange(test::request_text("GET", "/api/v1/health", port, {"Connection: close"}));
        EXPECT_EQ(r.status, 200u);
        EXPECT_TRUE(c.closed_by_server());
        first.stop();
    }
    RunningApi again(app, port);
    EXPECT_TRUE(again.started());
}

TEST(ApiProgram, EmptyTokenGuardsTheDownloadRoutes) {
    FakeApp app;
    app.set_default(FakeApp::line(R"({"Downloads":[]})"));
    const std::uint16_t port = free_port();
    RunningApi api(app, port, {"--token", ""});
    ASSERT_TRUE(api.started());
    EXPECT_EQ(test::exchange_once(port, test::request_text("GET", "/api/v1/downloads", port,
                                                             {"Authorization: Bearer "})).status,
              401u);
    EXPECT_EQ(test::exchange_once(port, test::request_text("GET", "/api/v1/health", port)).status, 200u);
    EXPECT_EQ(test::exchange_once(port, test::request_text("GET", "/", port)).status, 200u);
    EXPECT_EQ(app.request_count(), 0u);
}

std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

TEST(ApiProgram, AbandonedRequestsGiveBackTheirDescriptors) {
    FakeApp app;
    app.set_default(FakeApp::busy());
    const std::uint16_t port = free_port();
    Child api(kApi, {"--listen", "127.0.0.1:" + std::to_string(port)},
              {{"XDG_RUNTIME_DIR", app.runtime_dir().string()}});
    ASSERT_TRUE(eventually([&] { return api.out_so_far() == line_for(port); }));
    const std::size_t before = open_descriptors(api.pid());
    constexpr std::size_t kAbandoned = 50;
    for (std::size_t i = 0; i < kAbandoned; ++i) {
        test::Connection c(port);
        c.send(test::request_text("GET", "/api/v1/downloads", port));
        ASSERT_TRUE(app.wait_for_requests(i + 1));
    }  // each client leaves while its exchange waits
    EXPECT_TRUE(eventually([&] { return open_descriptors(api.pid()) <= before; }))
        << open_descriptors(api.pid()) << " descriptors, " << before << " before";
    EXPECT_EQ(test::exchange_once(port, test::request_text("GET", "/api/v1/health", port)).status, 200u);
    api.signal(SIGTERM);
}

TEST(ApiProgram, ExchangesBeyondTheCapWaitForASlot) {
    FakeApp app;
    app.set_default(FakeApp::busy());
    const std::uint16_t port = free_port();
    RunningApi api(app, port);
    ASSERT_TRUE(api.started());
    constexpr std::size_t kCap = 256;
    constexpr std::size_t kWaiting = 20;
    std::vector<std::unique_ptr<test::Connection>> clients;
    for (std::size_t i = 0; i < kCap + kWaiting; ++i) {
        clients.push_back(std::make_unique<test::Connection>(port));
        clients.back()->send(test::request_text("GET", "/api/v1/downloads", port));
    }
    ASSERT_TRUE(app.wait_for_requests(kCap));
    // The others wait without a connection of their own, and the server still answers.
    EXPECT_EQ(test::exchange_once(port, test::request_text("GET", "/api/v1/health", port)).status, 200u);
    EXPECT_EQ(app.request_count(), kCap);
    // Clients that leave give their slots to waiting requests; waiting clients that leave take none.
    clients.erase(clients.end() - kWaiting / 2, clients.end());
    clients.erase(clients.begin(), clients.begin() + kWaiting);
    EXPECT_TRUE(app.wait_for_requests(kCap + kWaiting / 2));
    EXPECT_LE(app.peak_pending(), kCap);
    EXPECT_TRUE(eventually([&] { return open_descriptors(api.pid()) < 2 * (kCap + kWaiting); }));
}

// Eight list answers of 60 MiB released together: each fits the program's answer budget alone,
// no two fit at once. In every round at least one is served whole; the others are served whole
// too, or refused as over the budget. Each client reads on a thread of its own, so that no answer
// waits on its write for another client.
TEST(ApiProgram, OfLargeAnswersThatEachFitAloneOneIsAlwaysServed) {
    FakeApp app;
    const FakeApp::Answer list = FakeApp::list_of(60 * 1024 * 1024);
    const std::string_view items = std::string_view(list.bytes).substr(13, list.bytes.size() - 13 - 2);
    const std::uint16_t port = free_port();
    RunningApi api(app, port);
    ASSERT_TRUE(api.started());
    const std::string over = "I/O error: IPC responses in progress would hold more than 268435456 bytes";
    constexpr std::size_t kTogether = 8;
    constexpr std::size_t kRounds = 3;
    for (std::size_t round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < kTogether; ++i) app.push(FakeApp::after(list, kTogether * (round + 1)));
        std::vector<std::future<int>> outcomes;  // 1 served, 0 refused, -1 anything else
        for (std::size_t i = 0; i < kTogether; ++i) {
            outcomes.push_back(std::async(std::launch::async, [&] {
                test::Connection c(port);
                const test::Reply r = c.exchange(test::request_text("GET", "/api/v1/downloads", port));
                if (r.status == 200 && r.body == items) return 1;
                return r.status == 503 && r.body == over ? 0 : -1;
            }));
        }
        std::size_t served = 0;
        std::size_t refused = 0;
        for (auto& o : outcomes) {
            const int outcome = o.get();
            served += outcome == 1;
            refused += outcome == 0;
        }
        EXPECT_GE(served, 1u) << "round " << round << ": " << refused << " refused";
        EXPECT_EQ(served + refused, kTogether) << "round " << round;
    }
}

// A list whose names are control characters, six bytes each in the line and in the body and one
// once parsed: the body is the largest thing the answer holds, and it is written as it is, never
// copied. The program then grows by about 1.7 times the line (the body's last doubling while it
// is built); a copy while writing takes it past twice the line.
TEST(ApiProgram, ALargeAnswerIsWrittenWithoutACopyOfItsBody) {
    FakeApp app;
    std::string escaped;
    for (int i = 0; i < 1000; ++i) escaped += "\\u0001";
    std::string items = "[";
    constexpr int kItems = 8000;  // 48 MB
    for (int i = 1; i <= kItems; ++i) {
        if (i > 1) items += ',';
        items += R"({"id":")" + std::to_string(i) + R"(","url":"u","file_name":")" + escaped +
                 R"(","status":"Paused","total_bytes":null,"downloaded_bytes":0,"speed_bps":0})";
    }
    items += "]";
    app.push(FakeApp::line(R"({"Downloads":)" + items + "}"));
    const std::uint16_t port = free_port();
    RunningApi api(app, port);
    ASSERT_TRUE(api.started());
    const long before = api.peak_rss_kib();
    {
        test::Connection c(port);
        const test::Reply r = c.exchange(test::request_text("GET", "/api/v1/downloads", port));
        EXPECT_EQ(r.status, 200u);
        EXPECT_TRUE(r.body == items) << r.body.size() << " bytes";
    }
    const long line_kib = static_cast<long>(items.size() / 1024);
    if (zyq::test::kMemoryBoundsApply) {
        EXPECT_LT(api.peak_rss_kib() - before, line_kib * 9 / 5) << "line of " << line_kib << " KiB";
    }
}

TEST(ApiProgram, TokenIsHiddenFromTheProcessList) {
    FakeApp app;
    app.set_default(FakeApp::line(R"({"Downloads":[]})"));
    for (const std::vector<std::string>& option :
         {std::vector<std::string>{"--token", "s3cret-value"}, std::vector<std::string>{"--token=s3cret-value"}}) {
        const std::uint16_t port = free_port();
        RunningApi api(app, port, option);
        ASSERT_TRUE(api.started());
        std::ifstream in("/proc/" + std::to_string(api.pid()) + "/cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(cmdline.find("--token"), std::string::npos);
        EXPECT_EQ(cmdline.find("s3cret"), std::string::npos) << option.at(0);
        // The parsed token still guards the routes.
        EXPECT_EQ(test::exchange_once(port, test::request_text("GET", "/api/v1/downloads", port,
                                                                 {"Authorization: Bearer s3cret-value"}))
                      .status,
                  200u);
    }
}

// ---- the dashboard in headless Chromium

// Serves `app`'s dashboard from the API on a free port (with `api_args`) and runs the browser
// script in `mode` (with `script_args`) against it; status -1 when the API does not start.
RunResult run_browser(const FakeApp& app, const std::string& mode, std::vector<std::string> api_args = {},
                      const std::string& screenshot = {}, const std::vector<std::string>& script_args = {}) {
    RunningApi api(app, free_port(), std::move(api_args));
    if (!api.started()) return RunResult{.status = -1, .out = {}, .err = "the API did not start"};
    std::vector<std::string> args{"node", ZYQ_DASHBOARD_SCRIPT, "--url", api.base(), "--mode", mode};
    if (!screenshot.empty()) args.insert(args.end(), {"--screenshot", screenshot});
    args.insert(args.end(), script_args.begin(), script_args.end());
    return run("/usr/bin/env", args);
}

std::string value_of(const std::string& out, const std::string& key) {
    const auto at = out.find(key + "=");
    if (at == std::string::npos) return {};
    const auto start = at + key.size() + 1;
    return out.substr(start, out.find('\n', start) - start);
}

// Three downloads whose names, statuses and ids try to become markup or script; `extra_rows`
// (each with its leading comma) go after them.
std::string sample_list(const std::string& extra_rows = {}) {
    return R"({"Downloads":[)"
           R"({"id":"a/b\"c","url":"http://h/1","file_name":"<img src=x onerror=\"window.__pwned=1\">",)"
           R"("status":"<b>Downloading</b>","total_bytes":null,"downloaded_bytes":1024,"speed_bps":10},)"
           R"({"id":"plain-2","url":"http://h/2","file_name":"Tom & Jerry <script>window.__pwned=2</script>.mp4",)"
           R"("status":"Paused","total_bytes":2048,"downloaded_bytes":2048,"speed_bps":0},)"
           R"({"id":"x' onclick='window.__pwned=3","url":"http://h/3","file_name":"</div><div class=\"item\">fake</div>",)"
           R"("status":"Queued","total_bytes":0,"downloaded_bytes":0,"speed_bps":0})" +
           extra_rows + "]}";
}

TEST(DashboardBrowser, ShowsHostileNamesAsTextAndSendsTheRightRequests) {
    FakeApp app;
    app.answer("List", FakeApp::line(sample_list()));
    app.answer("Pause", FakeApp::line("\"Ok\""));
    app.answer("Resume", FakeApp::line("\"Ok\""));
    app.answer("AddDownload", FakeApp::line(R"({"Added":{"id":"new"}})"));

    const std::string shot = std::string(ZYQ_TEST_ARTEFACTS) + "/dashboard.png";
    const RunResult r = run_browser(app, "plain", {}, shot);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(value_of(r.out, "question-mark-line"), "<b>Downloading</b> \xe2\x80\xa2 1024 / ? B");
    // The page loads the list at once and then every 1.5 s (the script waits for three more):
    // four in the 4.6 s after the first at most, by the page's clock. A late tick under load
    // leaves fewer, so only the refresh that comes too soon is counted against the page.
    const int lists = std::stoi(value_of(r.out, "list-requests"));
    EXPECT_LE(lists, 5);

    const auto sent = app.requests();
    auto has = [&](const std::string& line) { return std::find(sent.begin(), sent.end(), line + "\n") != sent.end(); };
    EXPECT_TRUE(has(R"({"AddDownload":{"url":"http://example.test/file.iso","path":null,"filename":null}})"));
    EXPECT_TRUE(has(R"({"Pause":{"id":"a/b\"c"}})"));
    EXPECT_TRUE(has(R"({"Resume":{"id":"x' onclick='window.__pwned=3"}})"));
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& s) { return zyq::test::request_kind(s) == "AddDownload"; }), 1);
}

TEST(DashboardBrowser, EmptyList) {
    FakeApp app;
    app.answer("List", FakeApp::line(R"({"Downloads":[]})"));
    const RunResult r = run_browser(app, "empty");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(DashboardBrowser, TokenSetShowsAuthRequired) {
    FakeApp app;
    app.set_default(FakeApp::line(R"({"Downloads":[]})"));
    const RunResult r = run_browser(app, "token", {"--token", "s3cret"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(value_of(r.out, "auth-text"), "Auth required or error");
    EXPECT_EQ(app.request_count(), 0u);
}

// The page under its own Content-Security-Policy: it renders and its buttons work with nothing
// blocked, and another page cannot show it in a frame.
TEST(DashboardBrowser, WorksUnderItsOwnPolicyAndIsNeverFramed) {
    FakeApp app;
    app.answer("List", FakeApp::line(sample_list()));
    app.set_default(FakeApp::line("\"Ok\""));
    const RunResult r = run_browser(app, "csp");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(value_of(r.out, "csp").find("frame-ancestors 'none'"), std::string::npos) << r.out;
    EXPECT_EQ(value_of(r.out, "framed"), "blocked");
    const auto sent = app.requests();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), R"({"Pause":{"id":"a/b\"c"}})" "\n"), 1);
}

// One list answer that never comes must not hold back the refreshes behind it: the browser may
// not queue them for its HTTP cache.
TEST(DashboardBrowser, AHeldListAnswerDoesNotFreezeThePage) {
    FakeApp app;
    app.push(FakeApp::delayed(FakeApp::line(sample_list()), std::chrono::seconds(60)));
    app.answer("List", FakeApp::line(sample_list()));
    const RunResult r = run_browser(app, "slow");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The next refresh starts 1.5 s after the held one and is answered at once (timed from that
    // request). A page stuck behind the held request waits about 20 s.
    EXPECT_LT(std::stoi(value_of(r.out, "rows-after-ms")), 10000) << r.out;
}

TEST(DashboardBrowser, LongNamesWrapInsideTheCardAt375Pixels) {
    FakeApp app;
    app.answer("List", FakeApp::line(sample_list(
        R"(,{"id":"long","url":"http://h/4","file_name":")" + std::string(160, 'N') + R"(.iso",)"
        R"("status":"Downloading_with_a_status_text_that_has_no_spaces_at_all","total_bytes":1099511627776,)"
        R"("downloaded_bytes":549755813888,"speed_bps":1})")));
    const RunResult r = run_browser(app, "narrow", {}, std::string(ZYQ_TEST_ARTEFACTS) + "/dashboard-375.png");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(DashboardBrowser, KeyboardFocusSurvivesTheRefresh) {
    FakeApp app;
    app.answer("List", FakeApp::line(sample_list()));
    app.set_default(FakeApp::line("\"Ok\""));
    const RunResult r = run_browser(app, "focus");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string first_row = "<img src=x onerror=\"window.__pwned=1\">/Resume";
    EXPECT_EQ(value_of(r.out, "focus-before"), first_row);
    EXPECT_EQ(value_of(r.out, "focus-after"), first_row);
    const auto sent = app.requests();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), R"({"Resume":{"id":"a/b\"c"}})" "\n"), 1);
}

// The download "grow" after the three of sample_list, at `done` bytes.
std::string growing_row(int done) {
    return R"(,{"id":"grow","url":"http://h/g","file_name":"growing name.iso","status":"Downloading",)"
           R"("total_bytes":100000,"downloaded_bytes":)" +
           std::to_string(done) + R"(,"speed_bps":1})";
}

// A refresh that changes a row's text, falling between a mouse press on its Pause button and the
// release, or while part of its file name is selected: the click still reaches the application
// and the selection stays.
TEST(DashboardBrowser, AClickAndASelectionSurviveARefreshOfTheirRow) {
    FakeApp app;
    // Each list answer shows "grow" further on. The queue answers the Pause request too: the page
    // never shows an action's answer, and the request is recorded all the same.
    for (int k = 1; k <= 200; ++k) app.push(FakeApp::line(sample_list(growing_row(k * 100))));
    app.set_default(FakeApp::line("\"Ok\""));
    const RunResult r = run_browser(app, "press", {}, {}, {"--row", "growing name.iso"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(value_of(r.out, "selection-after"), "owing name.i");
    const auto sent = app.requests();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), R"({"Pause":{"id":"grow"}})" "\n"), 1);
}

// What the list shows after each of a run of list answers: exactly the rows of the answer, in its
// order, with the texts of the page's row, where a download that stays listed keeps its row's
// elements ("#n" numbers each row element as first seen; '*' would mark one rebuilt inside) and
// the focus (given to the first row's Resume after the first answer), even when its row moves.
TEST(DashboardBrowser, RowsFollowEachAnswerAndKeepTheirElements) {
    const auto dl = [](const std::string& id, const std::string& name, const std::string& status, int done,
                       const std::string& total) {
        return R"({"id":")" + id + R"(","url":"http://h/)" + id + R"(","file_name":")" + name +
               R"(","status":")" + status + R"(","total_bytes":)" + total +
               R"(,"downloaded_bytes":)" + std::to_string(done) + R"(,"speed_bps":0})";
    };
    const auto list = [](const std::vector<std::string>& rows) {
        std::string out = R"({"Downloads":[)";
        for (const auto& row : rows) out += (out.back() == '[' ? "" : ",") + row;
        return out + "]}";
    };
    // Each download as the application lists it, and as its row shows it (name / status line).
    const std::string a10 = dl("a", "alpha.iso", "Downloading", 10, "100");
    const std::string a20 = dl("a", "alpha.iso", "Downloading", 20, "100");
    const std::string b = dl("b", "beta.iso", "Queued", 0, "null"), b1 = dl("b", "beta.iso", "Downloading", 1, "null");
    const std::string c = dl("c", "gamma.iso", "Paused", 5, "50"), d = dl("d", "delta.iso", "Queued", 0, "7");
    const std::string A = "alpha.iso / Downloading \xe2\x80\xa2 10 / 100 B";
    const std::string A2 = "alpha.iso / Downloading \xe2\x80\xa2 20 / 100 B";
    const std::string B = "beta.iso / Queued \xe2\x80\xa2 0 / ? B", B1 = "beta.iso / Downloading \xe2\x80\xa2 1 / ? B";
    const std::string C = "gamma.iso / Paused \xe2\x80\xa2 5 / 50 B", D = "delta.iso / Queued \xe2\x80\xa2 0 / 7 B";
    const std::string F = " [focus Resume]";
    const auto queued = [](const std::string& name) { return name + " / Queued \xe2\x80\xa2 0 / 0 B"; };
    struct Step {
        std::string answer;
        std::string shown;
    };
    const std::vector<Step> steps = {
        {list({a10, b, c}), "#1 " + A + " | #2 " + B + " | #3 " + C},
        {list({a20, b1, c}), "#1 " + A2 + F + " | #2 " + B1 + " | #3 " + C},       // texts change in place
        {list({d, a20, c}), "#4 " + D + " | #1 " + A2 + F + " | #3 " + C},         // one gone, one new in front
        {list({c, a20, d}), "#3 " + C + " | #1 " + A2 + F + " | #4 " + D},         // reversed: two rows move
        {R"({"Error":"busy"})", R"("Auth required or error")"},                    // the focus goes with the rows
        {list({a20, c}), "#5 " + A2 + " | #6 " + C},                               // rows again after the text
        {list({}), "div.muted:No downloads"},
        {list({dl("x", "one", "Queued", 0, "0"), dl("x", "two", "Queued", 0, "0")}),  // one id listed twice
         "#7 " + queued("one") + " | #8 " + queued("two")},
        {list({dl("x", "two", "Queued", 0, "0"), dl("e", "eps", "Queued", 0, "0"), dl("x", "one", "Queued", 0, "0")}),
         "#7 " + queued("two") + " | #9 " + queued("eps") + " | #8 " + queued("one")},
        {list({c, a10}), "#10 " + C + " | #11 " + A},
    };
    FakeApp app;
    for (const Step& s : steps) app.push(FakeApp::line(s.answer));
    app.answer("List", FakeApp::line(steps.back().answer));
    app.set_default(FakeApp::line("\"Ok\""));
    const RunResult r = run_browser(app, "sequence", {}, {}, {"--answers", std::to_string(steps.size())});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(value_of(r.out, "view-" + std::to_string(i)), steps[i].shown) << "after answer " << i;
    // The buttons of the last rows act on their own downloads.
    EXPECT_EQ(value_of(r.out, "paused"), "gamma.iso,alpha.iso");
    auto sent = app.requests();
    std::erase_if(sent, [](const std::string& s) { return zyq::test::request_kind(s) != "Pause"; });
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"Pause":{"id":"a"}})" "\n", R"({"Pause":{"id":"c"}})" "\n"}));
}

// A browser sends every cookie of 127.0.0.1 with each request, whichever program set them: the
// page and its list must still load with a jar of about 60 KiB.
TEST(DashboardBrowser, LoadsWithAFullCookieJar) {
    FakeApp app;
    app.answer("List", FakeApp::line(sample_list()));
    const RunResult r = run_browser(app, "cookies");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GE(std::atoi(value_of(r.out, "cookie-bytes").c_str()), 60000) << r.out;
    EXPECT_GE(app.request_count(), 1u);
}

}  // namespace
}  // namespace zyq::api
