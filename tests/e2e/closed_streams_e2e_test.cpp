// The companions started with a standard stream closed, as a shell's `>&-` or a browser that
// gives its host no error stream does: the command still runs and reaches the application.
#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "zyq/test/fake_app.hpp"

namespace zyq::e2e {
namespace {

using test::FakeApp;

// A native message: its length in the machine's byte order, then the JSON.
std::string frame(const std::string& body) {
    // The four bytes of `n` are copied as they lie in memory, so on a little-endian machine the
    // 15-byte body {"type":"ping"} gets the prefix 0F 00 00 00.
    const auto n = static_cast<std::uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

// Each case starts one companion with one standard stream closed and expects status 0, its exact
// standard output, an empty error stream and exactly the listed requests at the fake application.
TEST(ClosedStreams, TheCommandStillRunsAndReachesTheApplication) {
    FakeApp app;
    // The list holds one Downloading entry, "a", so pause-all's case expects a single Pause for id
    // "a" after its List.
    app.answer("List", FakeApp::line(
                           R"({"Downloads":[{"id":"a","url":"https://example.com/a","file_name":"a.bin","status":"Downloading","total_bytes":null,"downloaded_bytes":0,"speed_bps":0}]})"));
    app.answer("Pause", FakeApp::line(R"("Ok")"));
    app.answer("Status", FakeApp::line(R"({"AppStatus":{"version":"1.0","active":1,"queued":0,"total_speed_bps":0}})"));
    app.answer("Ping", FakeApp::line(R"({"Pong":{"version":"1.0"}})"));
    TempDir work;
    // The browser host case takes its standard input from this file, one framed ping.
    write_file(work.path() / "ping", frame(R"({"type":"ping"})"));

    struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        // As the cases use it: the file for standard input, then the descriptors to close; {{},
        // {1}} closes standard output.
        Streams streams;
        std::vector<std::string> requests;
        std::string out;
    };
    const Case cases[] = {
        {"tray pause-all, standard output closed", ZYQ_TRAY_BINARY, {"pause-all"}, {{}, {1}},
         {"\"List\"\n", "{\"Pause\":{\"id\":\"a\"}}\n"}, ""},
        {"tray status, standard error closed", ZYQ_TRAY_BINARY, {"status"}, {{}, {2}},
         {"\"Status\"\n"}, "ZYQ v1.0 | active: 1 | queued: 0 | speed: 0 B/s\n"},
        {"tray status, standard input closed", ZYQ_TRAY_BINARY, {"status"}, {{}, {0}},
         {"\"Status\"\n"}, "ZYQ v1.0 | active: 1 | queued: 0 | speed: 0 B/s\n"},
        {"browser host ping, standard error closed", ZYQ_BROWSER_HOST_BINARY, {"chrome-extension://x/"},
         {work.path() / "ping", {2}}, {"\"Ping\"\n"}, frame(R"({"ok":true,"version":"1.0"})")},
    };
    for (const auto& c : cases) {
        // The application's log grows over the loop, so only entries past this count belong to the
        // current case.
        const auto before = app.requests().size();
        // XDG_RUNTIME_DIR points the companions at the fake application's runtime folder; NO_COLOR
        // keeps the status line plain so that it compares byte for byte.
        auto r = run(c.program, c.args, {{"XDG_RUNTIME_DIR", app.runtime_dir().string()}, {"NO_COLOR", "1"}}, {},
                     c.streams);
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        const auto all = app.requests();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.requests) << c.what;
    }
}

}  // namespace
}  // namespace zyq::e2e
