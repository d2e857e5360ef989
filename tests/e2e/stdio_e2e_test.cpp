// zyq_mcp as an MCP client sees it: exact lines on standard input and output, with the fake
// desktop application behind the IPC channel.
#include <signal.h>

#include "catalogue_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zyq/ipc/client.hpp"
#include "zyq/ipc/messages.hpp"
#include "zyq/test/child.hpp"
#include "zyq/test/fake_app.hpp"
#include "zyq/test/files.hpp"
#include "zyq/test/sanitizer.hpp"

namespace {

using namespace std::chrono_literals;
using zyq::test::FakeApp;
using zyq::test::TempDir;

// zyq_mcp with its standard input and output on pipes and its standard error in a file.
class McpProcess : public zyq::test::Child {
public:
    using Exit = zyq::test::RunResult;

    explicit McpProcess(const std::filesystem::path& runtime_dir)
        : Child(ZYQ_MCP_BINARY, {}, {{"XDG_RUNTIME_DIR", runtime_dir.string()}}, {},
                zyq::test::Streams::pipes()) {}

    void line(std::string_view json) { send(std::string(json) + "\n"); }
    // Waits up to `limit` for the program to end on its own, its input left open; nothing
    // when it is still running then.
    std::optional<Exit> wait_exit(std::chrono::milliseconds limit) { return wait_for(limit); }
    // Closes standard input and waits for the program's end.
    Exit finish() {
        close_input();
        return wait();
    }
};

constexpr std::size_t kMaxLine = 16777216;  // with its line feed

// The message of the error that refuses a request the program cannot hold.
constexpr std::string_view kBusy = "Server busy; retry once a request in progress has ended";

// Runs zyq_mcp over `input` to its end.
McpProcess::Exit run_mcp(const std::string& input, const std::filesystem::path& runtime_dir) {
    McpProcess p(runtime_dir);
    p.send(input);
    return p.finish();
}

std::string init_line(std::string_view version, int id = 1) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"initialize","params":{"protocolVersion":")" +
           std::string(version) + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
}

std::string init_answer(std::string_view version, int id = 1) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"protocolVersion":")" + std::string(version) +
           R"(","capabilities":{"tools":{}},"serverInfo":{"name":"zyq-mcp","version":"0.1.0"},)"
           R"("instructions":"Control Zyqora (ZYQ) downloads via MCP tools."}})";
}

std::string call_line(int id, std::string_view tool, std::string_view arguments = "") {
    std::string l = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
                    std::string(tool) + "\"";
    if (!arguments.empty()) l += R"(,"arguments":)" + std::string(arguments);
    return l + "}}";
}

std::string call_answer(int id, std::string_view text_json, bool is_error) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"content":[{"type":"text","text":)" +
           std::string(text_json) + R"(}],"isError":)" + (is_error ? "true" : "false") + "}}";
}


const std::string kCurrentMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

TEST(McpStdio, InitializeNegotiatesTheVersion) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> table = {
        {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
        {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"2031-02-03", "2025-11-25"},
        {"1.0", "2025-11-25"},        {"", "2025-11-25"},
    };
    for (const auto& [asked, answered] : table) {
        auto e = run_mcp(init_line(asked) + "\n", dir.path());
        EXPECT_EQ(e.out, init_answer(answered) + "\n") << asked;
        EXPECT_EQ(e.status, 0) << asked;
        EXPECT_EQ(e.err, "") << asked;
    }
}

TEST(McpStdio, BeforeInitializePingRefusalsAndSkippedLines) {
    TempDir dir;
    const std::string input = std::string(R"({"jsonrpc":"2.0","id":"p","method":"ping"})") + "\n" +  //
                              "hello\n" + "\n" + "\r\n" + "\xff\xfe\n" +                            //
                              R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n" +          //
                              R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":5})" + "\n" +  //
                              "42\n" +                                                                 //
                              R"({"jsonrpc":"2.0","method":"notifications/nothing"})" + "\n" +        //
                              R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"1999-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})" +
                              "\n" +  //
                              R"({"jsonrpc":"2.0","id":5,"method":"server/discover"})" + "\n" +  //
                              init_line("2025-06-18", 6) + "\r\n" +                                 //
                              R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +  //
                              "\xEF\xBB\xBF" + R"({"jsonrpc":"2.0","id":7,"method":"ping"})" + "\n";
    auto e = run_mcp(input, dir.path());
    const std::string missing = "request _meta is missing or has malformed required fields: ";
    EXPECT_EQ(e.out,
              std::string(R"({"jsonrpc":"2.0","id":"p","result":{}})") + "\n" +
                  R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":")" + missing +
                  R"(io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities"}})" + "\n" +
                  R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid request"}})" + "\n" +
                  R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})" + "\n" +
                  R"({"jsonrpc":"2.0","id":4,"error":{"code":-32022,"message":"Unsupported protocol version","data":)"
                  R"({"requested":"1999-01-01","supported":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"]}}})" +
                  "\n" +
                  R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":")" + missing +
                  R"(io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities"}})" + "\n" +
                  init_answer("2025-06-18", 6) + "\n" + R"({"jsonrpc":"2.0","id":7,"result":{}})" + "\n");
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
}

TEST(McpStdio, InputEndingBeforeTheHandshakeFails) {
    TempDir dir;
    auto empty = run_mcp("", dir.path());
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "Error: ConnectionClosed(\"initialize request\")\n");

    auto after_ping = run_mcp(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n", dir.path());
    EXPECT_EQ(after_ping.status, 1);
    EXPECT_EQ(after_ping.out, R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
    EXPECT_EQ(after_ping.err, "Error: ConnectionClosed(\"initialize request\")\n");

    auto notification = run_mcp(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" + init_line("2025-06-18") + "\n",
                                dir.path());
    EXPECT_EQ(notification.status, 1);
    EXPECT_EQ(notification.out, "");
    EXPECT_TRUE(notification.err.starts_with("Error: ExpectedInitializeRequest(")) << notification.err;
}

TEST(McpStdio, AFailedWriteDuringTheHandshakeEndsTheProgram) {
    TempDir dir;
    McpProcess p(dir.path());
    p.close_output();
    p.line(init_line("2025-06-18"));
    auto e = p.finish();
    EXPECT_EQ(e.status, 1);
    EXPECT_TRUE(e.err.starts_with(R"(Error: TransportError { context: "sending initialize response", error: )")) << e.err;
}

// After the handshake, requests run at once and answers come in any order: these tests send
// one request at a time.
TEST(McpStdio, RequestsWithSupportedMetadataStartTheServiceWithoutInitialize) {
    TempDir dir;
    McpProcess p(dir.path());
    p.line(R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" + kCurrentMeta + "}}");
    EXPECT_EQ(p.read_line(),
              R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","supportedVersions":)"
              R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"],"capabilities":{"tools":{}},)"
              R"("instructions":"Control Zyqora (ZYQ) downloads via MCP tools.","ttlMs":0,"cacheScope":"private",)"
              R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"zyq-mcp","version":"0.1.0"}}}})");
    p.line(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{)" + kCurrentMeta + "}}");
    EXPECT_EQ(p.read_line(), R"({"jsonrpc":"2.0","id":2,"result":{"resultType":"complete","ttlMs":0,"cacheScope":"private","tools":)" +
                                 kCatalogue + "}}");
    p.line(R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{)" + kCurrentMeta + "}}");
    EXPECT_EQ(p.read_line(), R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"ping"}})");
    // No initialize happened: without metadata a request is on an earlier protocol.
    p.line(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
    EXPECT_EQ(p.read_line(), R"({"jsonrpc":"2.0","id":4,"result":{}})");
    // A line of nothing but nesting is no message either.
    p.send(std::string(kMaxLine - 1, '[') + "\n");
    p.line(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
    EXPECT_EQ(p.read_line(), R"({"jsonrpc":"2.0","id":5,"result":{}})");
    auto e = p.finish();
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "");
}

TEST(McpStdio, TheCatalogueIsTheSameEveryTime) {
    TempDir dir;
    McpProcess p(dir.path());
    p.line(init_line("2025-11-25"));
    EXPECT_EQ(p.read_line(), init_answer("2025-11-25"));
    p.line(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    EXPECT_EQ(p.read_line(), R"({"jsonrpc":"2.0","id":2,"result":{"tools":)" + kCatalogue + "}}");
    p.line(R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"x"}})");
    EXPECT_EQ(p.read_line(), R"({"jsonrpc":"2.0","id":3,"result":{"tools":)" + kCatalogue + "}}");
    EXPECT_EQ(p.finish().status, 0);
}

TEST(McpStdio, AnOverlongLineIsDroppedAndTheNextOneServed) {
    TempDir dir;
    McpProcess p(dir.path());
    p.line(init_line("2025-11-25"));
    ASSERT_EQ(p.read_line(), init_answer("2025-11-25"));
    // Pings padded with blanks to exactly 16777216 bytes with the line feed, and one more.
    auto padded = [](int id, std::size_t total) {
        std::string l = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
        l.insert(l.size() - 1, total - 1 - l.size(), ' ');
        return l + "\n";
    };
    p.send(padded(2, kMaxLine));
    p.send(padded(3, kMaxLine + 1));
    EXPECT_EQ(p.read_line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
    p.line(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
    EXPECT_EQ(p.read_line(), R"({"jsonrpc":"2.0","id":4,"result":{}})");
    // A line of nothing but nesting is no message either.
    p.send(std::string(kMaxLine - 1, '[') + "\n");
    p.line(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
    EXPECT_EQ(p.read_line(), R"({"jsonrpc":"2.0","id":5,"result":{}})");
    auto e = p.finish();
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.status, 0);
}

TEST(McpStdio, ToolCallsAreRelayedOverIpc) {
    FakeApp app;
    app.answer("Status", FakeApp::line(R"({"AppStatus":{"version":"1.2","active":2,"queued":0,"total_speed_bps":1048576}})"));
    app.answer("List", FakeApp::line(
                           R"({"Downloads":[{"id":"7","url":"https://h/f","file_name":"f","status":"Paused","downloaded_bytes":0,"speed_bps":0}]})"));
    app.answer("AddDownload", FakeApp::line(R"({"Added":{"id":"9"}})"));
    app.answer("Pause", FakeApp::raw(R"("Ok")"));
    app.answer("Resume", FakeApp::line(R"({"Error":"no such download"})"));
    app.answer("Cancel", FakeApp::line(R"({"Error":""})"));

    struct Case {
        std::string tool, arguments, sent, text;
        bool is_error;
    };
    const std::vector<Case> table = {
        {"get_status", R"({"extra":1})", R"("Status")",
         R"("{\n  \"AppStatus\": {\n    \"version\": \"1.2\",\n    \"active\": 2,\n    \"queued\": 0,\n    \"total_speed_bps\": 1048576\n  }\n}")",
         false},
        {"list_downloads", "", R"("List")",
         R"("{\n  \"Downloads\": [\n    {\n      \"id\": \"7\",\n      \"url\": \"https://h/f\",\n      \"file_name\": \"f\",\n)"
         R"(      \"status\": \"Paused\",\n      \"total_bytes\": null,\n      \"downloaded_bytes\": 0,\n      \"speed_bps\": 0\n    }\n  ]\n}")",
         false},
        {"add_download", R"({"url":"https://h/a b","filename":7})",
         R"({"AddDownload":{"url":"https://h/a b","path":null,"filename":null}})", R"("{\n  \"Added\": {\n    \"id\": \"9\"\n  }\n}")",
         false},
        {"add_download", R"({"url":"","filename":""})", R"({"AddDownload":{"url":"","path":null,"filename":""}})",
         R"("{\n  \"Added\": {\n    \"id\": \"9\"\n  }\n}")", false},
        {"pause_download", R"({"id":"7"})", R"({"Pause":{"id":"7"}})", R"("\"Ok\"")", false},
        {"resume_download", R"({"id":"x"})", R"({"Resume":{"id":"x"}})", R"("no such download")", true},
        {"remove_download", R"({"id":"7"})", R"({"Cancel":{"id":"7"}})", R"("")", true},
        // answered without contacting the application
        {"add_download", R"({"url":null})", "", R"("missing 'url' parameter")", true},
        {"add_download", "", "", R"("missing 'url' parameter")", true},
        {"pause_download", R"({"id":7})", "", R"("missing 'id' parameter")", true},
        {"Get_Status", "", "", R"("unknown tool: Get_Status")", true},
    };
    McpProcess p(app.runtime_dir());
    p.line(init_line("2025-06-18"));
    ASSERT_EQ(p.read_line(), init_answer("2025-06-18"));
    std::size_t sent = 0;
    int id = 10;
    for (const auto& c : table) {
        p.line(call_line(id, c.tool, c.arguments));
        EXPECT_EQ(p.read_line(), call_answer(id, c.text, c.is_error)) << c.tool << " " << c.arguments;
        if (!c.sent.empty()) {
            ++sent;
            ASSERT_EQ(app.request_count(), sent);
            EXPECT_EQ(app.requests().back(), c.sent + "\n");
        }
        EXPECT_EQ(app.request_count(), sent) << c.tool << " " << c.arguments;
        ++id;
    }
    // On the current protocol the result says it is complete.
    p.line(R"({"jsonrpc":"2.0","id":99,"method":"tools/call","params":{"name":"pause_download","arguments":{"id":"7"},)" +
           kCurrentMeta + "}}");
    EXPECT_EQ(p.read_line(),
              R"({"jsonrpc":"2.0","id":99,"result":{"resultType":"complete","content":[{"type":"text","text":"\"Ok\""}],"isError":false}})");
    auto e = p.finish();
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "");
}

TEST(McpStdio, AnUnreachableAppIsAToolError) {
    TempDir no_app;  // no socket in it
    auto e = run_mcp(init_line("2025-06-18") + "\n" + call_line(2, "get_status") + "\n", no_app.path());
    const std::string prefix =
        init_answer("2025-06-18") + "\n" +
        R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"ZYQ app is not reachable over IPC: I/O error: )";
    EXPECT_TRUE(e.out.starts_with(prefix)) << e.out;
    EXPECT_NE(e.out.find("(os error 2)\"}],\"isError\":true}}\n"), std::string::npos) << e.out;

    FakeApp app;
    app.answer("Status", FakeApp::close_after_read());
    app.answer("List", FakeApp::line("{\"Nope\":1}"));
    auto broken = run_mcp(init_line("2025-06-18") + "\n" + call_line(2, "get_status") + "\n" + call_line(3, "list_downloads") + "\n",
                          app.runtime_dir());
    EXPECT_NE(broken.out.find(call_answer(2, R"("ZYQ app is not reachable over IPC: empty IPC response")", true)),
              std::string::npos)
        << broken.out;
    EXPECT_NE(broken.out.find(R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"ZYQ app is not reachable over IPC: JSON error: unknown variant `Nope`)"),
              std::string::npos)
        << broken.out;
}

TEST(McpStdio, ASlowToolCallDoesNotHoldBackALaterOne) {
    FakeApp app;
    // Long enough that the later call is answered first even on a loaded machine.
    app.answer("Status", FakeApp::delayed(FakeApp::line(R"({"Error":"slow"})"), 3s));
    app.answer("List", FakeApp::line(R"({"Downloads":[]})"));
    McpProcess p(app.runtime_dir());
    p.line(init_line("2025-06-18"));
    ASSERT_EQ(p.read_line(), init_answer("2025-06-18"));
    p.line(call_line(2, "get_status"));
    ASSERT_TRUE(app.wait_for_requests(1));
    p.line(call_line(3, "list_downloads"));
    EXPECT_EQ(p.read_line(), call_answer(3, R"("{\n  \"Downloads\": []\n}")", false));
    EXPECT_EQ(p.read_line(), call_answer(2, R"("slow")", true));
    EXPECT_EQ(p.finish().status, 0);
}

// An application that accepts the connection and then sends nothing: the call gets the
// exchange's error once the application has been silent for 30 s.
TEST(McpStdio, AToolCallToAFrozenApplicationEndsWithTheError) {
    FakeApp app;
    app.answer("Status", FakeApp::never_answer());
    McpProcess p(app.runtime_dir());
    p.line(init_line("2025-06-18"));
    ASSERT_EQ(p.read_line(), init_answer("2025-06-18"));
    p.line(call_line(2, "get_status"));
    EXPECT_EQ(p.read_line(),
              call_answer(2,
                          R"("ZYQ app is not reachable over IPC: I/O error: IPC response timed out: the application )"
                          R"(sent nothing for 30 s")",
                          true));
    EXPECT_TRUE(app.wait_for_client_close());
    const auto e = p.finish();
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
}

TEST(McpStdio, ACancelledCallClosesItsConnectionAndGetsNoAnswer) {
    FakeApp app;
    app.answer("Status", FakeApp::busy());
    McpProcess p(app.runtime_dir());
    p.line(init_line("2025-06-18"));
    ASSERT_EQ(p.read_line(), init_answer("2025-06-18"));
    p.line(call_line(2, "get_status"));
    ASSERT_TRUE(app.wait_for_requests(1));
    p.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"user"}})");
    EXPECT_TRUE(app.wait_for_client_close());
    p.line(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
    EXPECT_EQ(p.read_line(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
    auto e = p.finish();
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.status, 0);
}

// Ids must not repeat while a request is in progress; one that does still leaves both requests
// running and answered, and a cancellation of that id reaches both.
TEST(McpStdio, ARepeatedIdLeavesBothCallsCancellable) {
    FakeApp app;
    app.answer("Status", FakeApp::busy());
    app.answer("List", FakeApp::line(R"({"Downloads":[]})"));
    McpProcess p(app.runtime_dir());
    p.line(init_line("2025-06-18"));
    ASSERT_EQ(p.read_line(), init_answer("2025-06-18"));
    p.line(call_line(2, "get_status"));
    ASSERT_TRUE(app.wait_for_requests(1));
    p.line(call_line(2, "get_status"));
    ASSERT_TRUE(app.wait_for_requests(2));
    p.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
    EXPECT_TRUE(app.wait_for_client_closes(2)) << "a call left running after its id was cancelled";

    p.line(call_line(3, "list_downloads"));
    p.line(call_line(3, "list_downloads"));
    const std::string listed = call_answer(3, R"("{\n  \"Downloads\": []\n}")", false);
    EXPECT_EQ(p.read_line(), listed);
    EXPECT_EQ(p.read_line(), listed);
    auto e = p.finish();
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.status, 0);
}

TEST(McpStdio, InputEndingWhileACallWaitsEndsWithoutItsAnswer) {
    FakeApp app;
    app.answer("Status", FakeApp::busy());
    McpProcess p(app.runtime_dir());
    p.line(init_line("2025-06-18"));
    ASSERT_EQ(p.read_line(), init_answer("2025-06-18"));
    p.line(call_line(2, "get_status"));
    ASSERT_TRUE(app.wait_for_requests(1));
    auto e = p.finish();  // the drain period passes, then the program ends
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
    EXPECT_TRUE(app.wait_for_client_close());
}

// The client stopped reading: the first answer that cannot be written ends the program, its
// input still open, and no later call reaches the application.
TEST(McpStdio, AFailedWriteEndsTheProgramWithoutRelayingMoreCalls) {
    ::signal(SIGPIPE, SIG_IGN);  // our writes to its input may fail once it has ended
    FakeApp app;
    app.answer("Status", FakeApp::line(R"({"AppStatus":{"version":"1","active":0,"queued":0,"total_speed_bps":0}})"));
    app.answer("Pause", FakeApp::delayed(FakeApp::line(R"("Ok")"), 500ms));
    McpProcess p(app.runtime_dir());
    p.line(init_line("2025-06-18"));
    ASSERT_EQ(p.read_line(), init_answer("2025-06-18"));
    p.close_output();
    p.line(call_line(2, "get_status"));
    auto e = p.wait_exit(15s);
    ASSERT_TRUE(e.has_value()) << "still relaying after its output failed";
    EXPECT_EQ(e->status, 1);
    EXPECT_TRUE(e->err.starts_with(R"(Error: TransportError { context: "sending response", error: )")) << e->err;
    try {
        for (int id = 3; id < 20; ++id) p.line(call_line(id, "pause_download", R"({"id":"7"})"));
    } catch (const std::runtime_error&) {  // its input is closed: nothing more can arrive
    }
    EXPECT_EQ(app.requests(), std::vector<std::string>{"\"Status\"\n"});
}

// The client stopped reading and closed its end of the input: answers stall in a full pipe,
// and the drain period still ends the program.
TEST(McpStdio, AStalledOutputDoesNotOutlastTheDrainPeriod) {
    TempDir dir;
    McpProcess p(dir.path());
    p.line(init_line("2025-06-18"));
    ASSERT_EQ(p.read_line(), init_answer("2025-06-18"));
    std::string input;
    for (int id = 2; id < 400; ++id) input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})" "\n";
    for (int i = 0; i < 400; ++i) input += "42\n";  // refused on the reading side
    p.send(input);
    p.close_input();
    auto e = p.wait_exit(20s);
    ASSERT_TRUE(e.has_value()) << "still running with its output stalled";
    EXPECT_EQ(e->status, 0);
    EXPECT_EQ(e->err, "");
}

// Closing the input ends the program once the drain period has passed, whether it has stopped
// reading at its bound in bytes (the lines sent after those left unread) or read every line while
// the most calls it runs at once wait on the application (the calls read after those waiting).
TEST(McpStdio, ClosingTheInputWhileReadingWaitsForRoomEndsWithTheDrainPeriod) {
    FakeApp app;
    app.answer("Status", FakeApp::busy());
    std::string at_the_bound;
    // Four of the longest lines, answered with their method's name, fill what may be in flight.
    for (int id = 2; id < 6; ++id) {
        const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")";
        at_the_bound += head + std::string(kMaxLine - 1 - head.size() - 2, 'm') + "\"}\n";
    }
    // Few enough that they fit in the pipe.
    for (int id = 6; id < 100; ++id)
        at_the_bound += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})" "\n";
    std::string calls;
    for (int id = 2; id < 1200; ++id) calls += call_line(id, "get_status") + "\n";
    struct Case {
        std::string name, input;
    };
    const std::vector<Case> table = {
        {"answers stalled in the output", std::move(at_the_bound)},
        {"calls held by the application", std::move(calls)},
    };
    for (const auto& c : table) {
        McpProcess p(app.runtime_dir());
        p.line(init_line("2025-06-18"));
        ASSERT_EQ(p.read_line(), init_answer("2025-06-18"));
        p.send(c.input);
        p.close_input();
        auto e = p.wait_exit(20s);  // the output is not read
        ASSERT_TRUE(e.has_value()) << c.name << ": still running after its input was closed";
        EXPECT_EQ(e->status, 0) << c.name;
        EXPECT_EQ(e->err, "") << c.name;
    }
}

// What a client read of `count` answers, each `answer` (of a fixed length) with an id of four
// digits at `id_at` in [first_id, first_id + count): how often each id came, the answers that
// were not one of them, and whether all arrived. `head` holds bytes read already.
struct AnswerTally {
    std::vector<int> answers;
    int wrong = 0;
    bool complete = true;
};
AnswerTally read_answers(McpProcess& p, const std::string& answer, std::size_t id_at, int first_id, int count,
                         std::string head = {}) {
    auto with_id = [&](std::string line, int id) { return line.replace(id_at, 4, std::to_string(id)); };
    AnswerTally t{std::vector<int>(count, 0)};
    for (int i = 0; i < count; ++i) {
        std::string got = std::move(head);
        head.clear();
        if (got.size() > answer.size()) {
            head = got.substr(answer.size());
            got.resize(answer.size());
        }
        if (got.size() < answer.size()) {
            auto rest = p.read_bytes(answer.size() - got.size());
            if (!rest) {
                t.complete = false;
                break;
            }
            got += *rest;
        }
        const int id = std::atoi(got.c_str() + id_at);
        if (id < first_id || id >= first_id + count || got != with_id(answer, id)) {
            if (t.wrong++ == 0) ADD_FAILURE() << "a wrong answer: " << got.substr(0, 300);
            continue;
        }
        ++t.answers[id - first_id];
    }
    return t;
}

// A client that sends the longest lines but stops reading: the program stops reading its input
// in turn once it holds its bound in bytes, however few requests that is, and each answer arrives
// once the client reads.
TEST(McpStdio, LongLinesWithTheOutputUnreadAreHeldBackInBytes) {
    ::signal(SIGPIPE, SIG_IGN);  // should the program end early, the sender's write fails instead
    TempDir dir;
    McpProcess p(dir.path());
    p.line(init_line("2025-06-18"));
    ASSERT_EQ(p.read_line(), init_answer("2025-06-18"));

    // Each answered with its method's name: held all at once, their answers alone take 256 MiB.
    // The ids have four digits, so that every line and every answer has the same length.
    constexpr int kLines = 16;
    constexpr int kFirstId = 1000;
    const std::size_t id_at = std::string_view(R"({"jsonrpc":"2.0","id":)").size();
    const std::string head = R"({"jsonrpc":"2.0","id":1000,"method":")";
    const std::string method(kMaxLine - 1 - head.size() - 2, 'm');
    const std::string request = head + method + "\"}\n";
    const std::string answer = R"({"jsonrpc":"2.0","id":1000,"error":{"code":-32601,"message":")" + method + "\"}}\n";
    auto with_id = [&](std::string text, int id) { return text.replace(id_at, 4, std::to_string(id)); };

    std::atomic<int> sent = 0;
    std::thread sender([&] {
        try {
            for (int i = 0; i < kLines; ++i) {
                p.send(with_id(request, kFirstId + i));
                ++sent;
            }
        } catch (const std::runtime_error&) {
        }
    });
    // Nothing is read until the sends stall (the program has stopped reading) or are all done.
    for (int before = -1; sent < kLines && sent != before;) {
        before = sent;
        std::this_thread::sleep_for(3s);
    }

    const AnswerTally got = read_answers(p, answer, id_at, kFirstId, kLines);
    const long peak_kib = p.peak_rss_kib();
    if (!got.complete) p.signal(SIGKILL);  // lets a send that still waits fail
    sender.join();
    EXPECT_TRUE(got.complete) << "answers stopped coming";
    EXPECT_EQ(got.wrong, 0);
    EXPECT_EQ(std::count(got.answers.begin(), got.answers.end(), 1), kLines) << "requests answered other than once";
    if (zyq::test::kMemoryBoundsApply) {
        EXPECT_LT(peak_kib, 256 * 1024);
    }
    auto e = p.finish();
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "");
}

// A call that waits on the application keeps only what it sends: not its params, which a client
// can make parse into many times the bytes of its line.
TEST(McpStdio, ACallWaitingOnTheApplicationKeepsOnlyWhatItSends) {
    FakeApp app;
    app.answer("Status", FakeApp::busy());
    McpProcess p(app.runtime_dir());
    p.line(init_line("2025-06-18"));
    ASSERT_EQ(p.read_line(), init_answer("2025-06-18"));
    // Lines of 4 MiB, each holding two million numbers: over 32 MiB a call once parsed.
    constexpr int kCalls = 12;
    constexpr std::size_t kNumbers = 2 * 1024 * 1024;
    std::string input;
    for (int id = 2; id < 2 + kCalls; ++id) {
        input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                 R"(,"method":"tools/call","params":{"name":"get_status","arguments":{"a":[)";
        for (std::size_t i = 1; i < kNumbers; ++i) input += "0,";
        input += "0]}}}\n";
    }
    p.send(input);
    ASSERT_TRUE(app.wait_for_requests(kCalls));
    if (zyq::test::kMemoryBoundsApply) {
        EXPECT_LT(p.peak_rss_kib(), 256 * 1024);
    }
    auto e = p.finish();  // unanswered: the application is silent
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "");
}

// With the most calls running that the program lets wait on the application at once, the client is
// still heard at once: a ping and the tool list are answered, and a cancellation frees its call. A
// call read meanwhile waits, in the order read, and starts once a call has ended; one cancelled
// while it waits never runs.
TEST(McpStdio, AtTheMostCallsRunningTheClientIsStillHeard) {
    FakeApp app;
    app.answer("Status", FakeApp::busy());
    McpProcess p(app.runtime_dir());
    p.line(init_line("2025-06-18"));
    ASSERT_EQ(p.read_line(), init_answer("2025-06-18"));
    p.line(call_line(2, "get_status"));
    ASSERT_TRUE(app.wait_for_requests(1));  // this call holds a connection to the application
    std::string input;
    for (int id = 3; id < 2 + static_cast<int>(zyq::ipc::kMaxConcurrentExchanges); ++id)
        input += call_line(id, "get_status") + "\n";
    // An unknown tool is answered without the application, once its call has a place.
    input += call_line(1026, "nope") + "\n";
    input += call_line(1027, "nope") + "\n";
    input += R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n";
    input += R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})" "\n";
    p.send(input);
    ASSERT_EQ(p.read_line(), R"({"jsonrpc":"2.0","id":"p","result":{}})") << "a ping waited behind the calls";
    EXPECT_EQ(p.read_line(), R"({"jsonrpc":"2.0","id":"l","result":{"tools":)" + kCatalogue + "}}");

    p.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1026}})");
    p.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
    EXPECT_TRUE(app.wait_for_client_close()) << "the cancellation was not heard";
    EXPECT_EQ(p.read_line(), call_answer(1027, R"("unknown tool: nope")", true));
    auto e = p.finish();  // the calls still waiting get no answer
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.status, 0);
}

// With calls waiting on the application that fill what the program holds in bytes, the client is
// still heard at once: a call that cannot be held is refused as busy, a ping and the tool list are
// answered, and a cancellation frees its call's room for the next one.
TEST(McpStdio, AtTheBoundInBytesTheClientIsStillHeard) {
    FakeApp app;
    app.answer("Status", FakeApp::busy());
    McpProcess p(app.runtime_dir());
    p.line(init_line("2025-06-18"));
    ASSERT_EQ(p.read_line(), init_answer("2025-06-18"));
    // Calls of 5 MiB: twelve are held within the 64 MiB, a thirteenth is not.
    constexpr std::size_t kCallBytes = 5 * 1024 * 1024;
    auto big_call = [&](int id) {
        const std::string head = call_line(id, "get_status", R"({"pad":")");
        return head.substr(0, head.size() - 2) + std::string(kCallBytes - head.size() - 3, 'x') + "\"}}}\n";
    };
    ASSERT_EQ(big_call(2).size(), kCallBytes);
    std::string input;
    for (int id = 2; id < 14; ++id) input += big_call(id);
    p.send(input);
    ASSERT_TRUE(app.wait_for_requests(12));

    p.send(big_call(14));
    p.line(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
    p.line(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})");
    ASSERT_EQ(p.read_line(), R"({"jsonrpc":"2.0","id":14,"error":{"code":-32000,"message":")" + std::string(kBusy) + "\"}}")
        << "a call that cannot be held was left unread";
    EXPECT_EQ(p.read_line(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
    EXPECT_EQ(p.read_line(), R"({"jsonrpc":"2.0","id":"l","result":{"tools":)" + kCatalogue + "}}");

    p.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
    EXPECT_TRUE(app.wait_for_client_close()) << "the cancellation was not heard";
    p.send(big_call(15));
    EXPECT_TRUE(app.wait_for_requests(13)) << "the cancelled call's room was not given back";
    auto e = p.finish();  // the calls still waiting get no answer
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(app.request_count(), 13u);
}

// Eight list answers of 60 MiB released together: each fits the program's answer budget alone,
// no two fit at once. In every round at least one call gets its list; each other call gets its
// list too, or the tool's error of a budget gone over.
TEST(McpStdio, OfLargeAnswersThatEachFitAloneOneIsAlwaysServed) {
    FakeApp app;
    const FakeApp::Answer list = FakeApp::list_of(60 * 1024 * 1024);
    McpProcess p(app.runtime_dir());
    p.line(init_line("2025-06-18"));
    ASSERT_EQ(p.read_line(), init_answer("2025-06-18"));
    const std::string over =
        R"("ZYQ app is not reachable over IPC: I/O error: IPC responses in progress would hold more than 268435456 bytes")";
    constexpr int kTogether = 8;
    constexpr int kRounds = 3;
    int id = 2;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kTogether; ++i) app.push(FakeApp::after(list, kTogether * (round + 1)));
        const int first = id;
        std::string calls;
        for (int i = 0; i < kTogether; ++i) calls += call_line(id++, "list_downloads") + "\n";
        p.send(calls);
        std::vector<int> answers(kTogether, 0);
        int served = 0;
        int refused = 0;
        for (int i = 0; i < kTogether; ++i) {
            const auto l = p.read_line();
            ASSERT_TRUE(l) << "round " << round << ": answers stopped coming";
            const auto at = l->find(R"("id":)");
            const int n = at == std::string::npos ? -1 : std::atoi(l->c_str() + at + 5) - first;
            ASSERT_TRUE(n >= 0 && n < kTogether) << l->substr(0, 200);
            ++answers[n];
            if (*l == call_answer(first + n, over, true)) {
                ++refused;
            } else if (l->starts_with(R"({"jsonrpc":"2.0","id":)" + std::to_string(first + n) +
                                      R"(,"result":{"content":[{"type":"text","text":"{\n  \"Downloads\": [\n    {\n      \"id\": \"1\",)") &&
                       l->ends_with(R"(\n  ]\n}"}],"isError":false}})")) {
                ++served;
            }
        }
        EXPECT_EQ(std::count(answers.begin(), answers.end(), 1), kTogether) << "round " << round;
        EXPECT_GE(served, 1) << "round " << round << ": " << refused << " refused";
        EXPECT_EQ(served + refused, kTogether) << "round " << round;
    }
    EXPECT_EQ(p.finish().status, 0);
}

// A client that keeps sending calls but stops reading: the calls wait and their answers queue
// within the program's bound in bytes, and each answer arrives once the client reads.
TEST(McpStdio, AClientThatStopsReadingIsHeldBackWithoutTheMemoryGrowing) {
    ::signal(SIGPIPE, SIG_IGN);  // should the program end early, the sender's write fails instead
    FakeApp app;
    app.answer("Status", FakeApp::line(R"({"Error":"busy"})"));
    McpProcess p(app.runtime_dir());
    p.line(init_line("2025-06-18"));
    ASSERT_EQ(p.read_line(), init_answer("2025-06-18"));

    constexpr int kCalls = 20000;
    std::string input;
    for (int id = 2; id < 2 + kCalls; ++id) input += call_line(id, "get_status") + "\n";
    // From a thread of its own: once the program stops reading, the send waits for it.
    std::thread sender([&] {
        try {
            p.send(input);
        } catch (const std::runtime_error&) {
        }
    });
    std::this_thread::sleep_for(3s);  // nothing is read meanwhile

    std::vector<int> answers(kCalls, 0);
    int wrong = 0;
    std::string first_wrong;
    bool complete = true;
    for (int i = 0; i < kCalls; ++i) {
        auto l = p.read_line();
        if (!l) {
            complete = false;
            break;
        }
        const auto at = l->find(R"("id":)");
        const int id = at == std::string::npos ? -1 : std::atoi(l->c_str() + at + 5);
        if (id < 2 || id >= 2 + kCalls || *l != call_answer(id, R"("busy")", true)) {
            if (wrong++ == 0) first_wrong = *l;
            continue;
        }
        ++answers[id - 2];
    }
    if (!complete) p.signal(SIGKILL);  // lets a send that still waits fail
    sender.join();
    EXPECT_TRUE(complete) << "answers stopped coming";
    EXPECT_EQ(wrong, 0) << first_wrong;
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 1), kCalls) << "calls answered other than once";
    // Held unread, the calls and their answers took over 70 MiB.
    if (zyq::test::kMemoryBoundsApply) {
        EXPECT_LT(p.peak_rss_kib(), 32 * 1024);
    }
    auto e = p.finish();
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(app.request_count(), static_cast<std::size_t>(kCalls));
}

// A list answer of at least `bytes`, valid as the application sends it.
std::string list_of(std::size_t bytes) {
    std::string list = R"({"Downloads":[)";
    for (int i = 0; list.size() < bytes; ++i) {
        const std::string n = std::to_string(1000000 + i);
        if (i > 0) list += ',';
        list += R"({"id":"id-)" + n + R"(","url":"http://example.com/files/)" + n + R"(.bin","file_name":")" + n +
                R"(.bin","status":"Downloading","total_bytes":1048576,"downloaded_bytes":524288,"speed_bps":1000})";
    }
    return list + "]}";
}

// Many tool calls answered by the application with large lists, from a client that reads
// nothing for a while or reads slowly: the answers not yet written hold the program's memory at
// its bound (the calls wait meanwhile, and none fails), and once the client reads, it gets every
// answer, whole, once. The bound is the response budget (256 MiB) and the 64 MiB of answers
// handed to the output, with room for the program itself.
TEST(McpStdio, LargeAnswersWaitingForTheClientHoldTheMemoryAtTheBound) {
    ::signal(SIGPIPE, SIG_IGN);  // should the program end early, the sender's write fails instead
    struct Case {
        const char* name;
        int calls;
        std::size_t list_bytes;
        std::size_t slow_read;  // bytes read at each pause while the calls are still coming; 0: none
    };
    const Case cases[] = {
        {"1024 x 1 MiB, read nothing, then all", 1024, 1024 * 1024, 0},
        {"50 x 4 MiB, read slowly", 50, 4 * 1024 * 1024, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string list = list_of(c.list_bytes);
        auto parsed = zyq::ipc::parse_response(list);
        ASSERT_TRUE(parsed.ok());
        // Ids of four digits: every answer has the same length.
        constexpr int kFirstId = 1000;
        const std::string text = nlohmann::ordered_json(zyq::ipc::to_indented_json(parsed.value())).dump();
        const std::string answer = call_answer(kFirstId, text, false) + "\n";
        const std::size_t id_at = std::string_view(R"({"jsonrpc":"2.0","id":)").size();

        FakeApp app;
        app.answer("List", FakeApp::line(list));
        McpProcess p(app.runtime_dir());
        p.line(init_line("2025-06-18"));
        ASSERT_EQ(p.read_line(), init_answer("2025-06-18"));
        std::string input;
        for (int id = kFirstId; id < kFirstId + c.calls; ++id) input += call_line(id, "list_downloads") + "\n";
        std::thread sender([&] {
            try {
                p.send(input);
            } catch (const std::runtime_error&) {
            }
        });

        // Nothing is read, or a little at a time, until the application has been asked nothing
        // more for 3 s: the calls the program lets start have started.
        std::string head;
        for (std::size_t before = ~std::size_t{0}; app.request_count() != before;) {
            before = app.request_count();
            for (int pause = 0; pause < 30; ++pause) {
                std::this_thread::sleep_for(100ms);
                if (c.slow_read == 0) continue;
                if (auto got = p.read_bytes(c.slow_read, 5s)) head += *got;
            }
        }

        const AnswerTally got = read_answers(p, answer, id_at, kFirstId, c.calls, std::move(head));
        const long peak_kib = p.peak_rss_kib();
        if (!got.complete) p.signal(SIGKILL);  // lets a send that still waits fail
        sender.join();
        EXPECT_TRUE(got.complete) << "answers stopped coming";
        EXPECT_EQ(got.wrong, 0);
        EXPECT_EQ(std::count(got.answers.begin(), got.answers.end(), 1), c.calls) << "calls answered other than once";
        std::printf("[ figures  ] %s: peak %ld MiB\n", c.name, peak_kib / 1024);
        if (zyq::test::kMemoryBoundsApply) {
            EXPECT_LT(peak_kib, 384 * 1024);
        }
        auto e = p.finish();
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.out, "");
        EXPECT_EQ(app.request_count(), static_cast<std::size_t>(c.calls));
    }
}

}  // namespace
