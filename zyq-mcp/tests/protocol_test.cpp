// The pieces of the MCP service that need no process: version negotiation, reading lines as
// messages, the line framing, the dispatch's checks and answers, the catalogue and the relay's
// mapping of tool calls and IPC outcomes, and its bound on what the application sends.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "catalogue_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "zyq/mcp/catalogue.hpp"
#include "zyq/mcp/dispatch.hpp"
#include "zyq/mcp/line_io.hpp"
#include "zyq/mcp/message.hpp"
#include "zyq/mcp/protocol.hpp"
#include "zyq/mcp/relay.hpp"
#include "zyq/mcp/service.hpp"
#include "zyq/test/fake_app.hpp"
#include "zyq/test/wait.hpp"

namespace zyq::mcp {
namespace {

// The _meta key that carries a per-request protocol version.
constexpr const char* kVersionKey = "io.modelcontextprotocol/protocolVersion";
// The _meta key that carries per-request client capabilities; some versions need it beside the
// version key.
constexpr const char* kCapsKey = "io.modelcontextprotocol/clientCapabilities";
// The supported versions as JSON text, spliced verbatim into the expected unsupported-version
// error data and the discovery result.
const std::string kSupported = R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"])";

// Each of the first four supported versions is echoed. The newest one, and any string not in the
// list, gets 2025-11-25. That includes an empty string, one with a trailing space, and an unknown
// earlier date.
TEST(Negotiation, EarlierSupportedVersionsComeBackOthersGetTheLastEarlierOne) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
        {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"2027-01-01", "2025-11-25"},
        {"1.0", "2025-11-25"},        {"", "2025-11-25"},           {"2025-06-18 ", "2025-11-25"},
        {"2024-10-07", "2025-11-25"},
    };
    // Streaming the requested version into the failure message makes a failing row name itself.
    for (const auto& [requested, answered] : table) EXPECT_EQ(negotiate_version(requested), answered) << requested;
    // A server stating an earlier version would offer it.
    EXPECT_EQ(negotiate_version("1.0", "2025-03-26"), "2025-03-26");
}

TEST(Negotiation, ServerInfoStatesTheDefaultVersion) {
    // The expected key order is not alphabetical, so this comparison also pins the order in which
    // the answer's keys are written.
    EXPECT_EQ(server_info().dump(),
              R"({"protocolVersion":"2026-07-28","capabilities":{"tools":{}},"serverInfo":{"name":"zyq-mcp","version":"0.1.0"},)"
              R"("instructions":"Control Zyqora (ZYQ) downloads via MCP tools."})");
}

// Reduces an Incoming variant to a short label so table rows compare as plain strings. Ids go
// through dump, so a string id keeps its quotes and stays distinct from a number.
std::string kind(const Incoming& m) {
    if (std::holds_alternative<Skipped>(m)) return "skip";
    if (auto* i = std::get_if<Invalid>(&m)) return "invalid " + i->id.dump();
    if (auto* r = std::get_if<Request>(&m)) return "request " + r->id.dump() + " " + r->method;
    if (auto* n = std::get_if<Notification>(&m)) return "notification " + n->method;
    // With the four other alternatives handled above, ClientResponse is taken as the only one
    // left. std::get throws bad_variant_access if Incoming holds anything else.
    auto& r = std::get<ClientResponse>(m);
    return std::string(r.is_error ? "error " : "response ") + r.id.dump();
}

// Several rows draw fine lines. An id with an unknown notification name is skipped when "jsonrpc"
// is missing but is a request when it is present. A known notification that carries an id, or
// lacks "jsonrpc", is invalid. A fractional or null id makes the refusal carry a null id. Two
// byte-order marks are skipped, while one is stripped.
TEST(Classification, LinesBecomeMessagesSkipsOrRefusals) {
    const std::vector<std::pair<std::string, std::string>> table = {
        // not JSON, not UTF-8, empty: no answer
        {"hello", "skip"},
        {"", "skip"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}", "skip"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}", "skip"},
        // unknown notifications
        {R"({"jsonrpc":"2.0","method":"notifications/whatever"})", "skip"},
        {R"({"method":"notifications/whatever","id":3})", "skip"},
        {R"({"jsonrpc":"2.0","method":"foo/bar"})", "skip"},
        // requests, with a byte-order mark too
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "request 1 ping"},
        {"\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"ping\"}", "request \"a\" ping"},
        {R"({"jsonrpc":"2.0","id":-7,"method":"foo/bar","params":[1]})", "request -7 foo/bar"},
        {R"({"jsonrpc":"2.0","id":3,"method":"notifications/whatever"})", "request 3 notifications/whatever"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"x","arguments":null}})",
         "request 2 tools/call"},
        {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"1.0","capabilities":{},)"
         R"("clientInfo":{"name":"c","version":"1"}}})",
         "request 2 initialize"},
        // notifications and the client's answers
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "notification notifications/initialized"},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"r"}})",
         "notification notifications/cancelled"},
        {R"({"jsonrpc":"2.0","id":5,"result":{}})", "response 5"},
        {R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":"m"}})", "error 5"},
        // malformed messages of the standard and other JSON: "Invalid request"
        {"17", "invalid null"},
        {"\"text\"", "invalid null"},
        {"[1,2]", "invalid null"},
        {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":7})", "invalid 4"},
        {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", "invalid 4"},
        {R"({"jsonrpc":"2.0","id":4,"method":"initialize"})", "invalid 4"},
        // the client's capabilities get the same shape check as those in "_meta"
        {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
         R"("capabilities":{"roots":5},"clientInfo":{"name":"c","version":"1"}}})",
         "invalid 4"},
        {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
         R"("capabilities":{"roots":{"listChanged":"yes"}},"clientInfo":{"name":"c","version":"1"}}})",
         "invalid 4"},
        {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
         R"("capabilities":{"experimental":{"x":1}},"clientInfo":{"name":"c","version":"1"}}})",
         "invalid 4"},
        {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
         R"("capabilities":{"roots":{"listChanged":true},"sampling":{},"x":1},"clientInfo":{"name":"c","version":"1"}}})",
         "request 4 initialize"},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{}}})", "invalid 4"},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"x","arguments":[]}})", "invalid 4"},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":3}})", "invalid 4"},
        {R"({"jsonrpc":"1.0","id":4,"method":"ping"})", "invalid 4"},
        {R"({"id":4,"method":"ping"})", "invalid 4"},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", "invalid null"},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "invalid null"},
        {R"({"jsonrpc":"2.0","id":6,"method":7})", "invalid 6"},
        {R"({"jsonrpc":"2.0","id":6})", "invalid 6"},
        {R"({"jsonrpc":"2.0","method":"tools/list"})", "invalid null"},
        {R"({"jsonrpc":"2.0","id":8,"method":"notifications/initialized"})", "invalid 8"},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})", "invalid null"},
        {R"({"method":"notifications/initialized"})", "invalid null"},
    };
    // The offending line is streamed into any failure, so a broken row shows its input.
    for (const auto& [line, expected] : table) EXPECT_EQ(kind(classify_line(line)), expected) << line;
}

TEST(Classification, NestingDeeperThan128LevelsIsNoMessage) {
    // The top object, "params" and "arguments" give three levels before the brackets, so `levels`
    // arrays make levels + 3 in all.
    auto call = [](std::size_t levels) {
        return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_status","arguments":{"a":)" +
               std::string(levels, '[') + std::string(levels, ']') + "}}}";
    };
    EXPECT_EQ(kind(classify_line(call(125))), "request 1 tools/call");  // 128 levels in all
    // Traced: 126 + 3 = 129 levels, one over the limit, so the line is skipped rather than
    // refused.
    EXPECT_EQ(kind(classify_line(call(126))), "skip");
    // Five million levels must still come back as a skip, so the limit has to hold on input far
    // past it.
    EXPECT_EQ(kind(classify_line(call(5000000))), "skip");
    // Brackets inside strings do not count.
    EXPECT_EQ(kind(classify_line(R"({"jsonrpc":"2.0","id":"[[[\"[[[)" + std::string(300, '[') + R"(","method":"ping"})")),
              R"(request "[[[\"[[[)" + std::string(300, '[') + R"(" ping)");
}

TEST(Classification, TheDebugFormShowsNoParams) {
    // The params carry nested content, so the expected text shows that debug_form leaves them out.
    auto m = classify_line(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"a":[1,2]}})");
    EXPECT_EQ(debug_form(m), R"(Notification { method: "notifications/initialized" })");
    // A client response shows only its id; the result body is dropped just like params.
    EXPECT_EQ(debug_form(classify_line(R"({"jsonrpc":"2.0","id":"x","result":{"a":1}})")), R"(Response { id: "x" })");
}

// ConnectionClosed and TransportError quote their context, with inner quotes escaped.
// ExpectedInitializeRequest embeds an already formatted debug form without quoting it.
TEST(ServiceError, DebugFormsNameTheCaseAndQuoteTheContext) {
    const std::vector<std::pair<ServiceError, std::string>> table = {
        {ServiceError(ServiceError::ConnectionClosed{"initialize request"}),
         R"(ConnectionClosed("initialize request"))"},
        {ServiceError(ServiceError::ExpectedInitializeRequest{R"(Notification { method: "x" })"}),
         R"(ExpectedInitializeRequest(Notification { method: "x" }))"},
        {ServiceError(ServiceError::TransportError{"sending \"pre-init\" response", platform::IoError::from_errno(32)}),
         R"(TransportError { context: "sending \"pre-init\" response", error: Os { code: 32, kind: BrokenPipe, message: "Broken pipe" } })"},
    };
    // For each of these cases the formatted error chain must read exactly like debug(), so the two
    // forms stay in step.
    for (const auto& [error, debug] : table) {
        EXPECT_EQ(error.debug(), debug);
        EXPECT_EQ(format_error_chain(error.chain()), debug);
    }
}

// A file descriptor reading back `bytes`.
int input_fd(const std::string& bytes) {
    // memfd_create gives an anonymous in-memory file, so no path is created or cleaned up.
    int fd = ::memfd_create("mcp-input", 0);
    EXPECT_GE(fd, 0);
    // write may take fewer bytes than asked, so the loop resumes from `done` until all are
    // written.
    std::size_t done = 0;
    while (done < bytes.size()) done += static_cast<std::size_t>(::write(fd, bytes.data() + done, bytes.size() - done));
    ::lseek(fd, 0, SEEK_SET);
    // The offset was rewound to 0 so the reader starts at the first byte. The caller owns the
    // descriptor and must close it.
    return fd;
}

// Collects every line the reader yields until next_line returns an empty optional. Over-long lines
// are dropped by the reader and never appear here.
std::vector<std::string> all_lines(const std::string& bytes, std::size_t max = MAX_LINE_LENGTH) {
    int fd = input_fd(bytes);
    // The limit is passed through so tests can use a small one instead of MAX_LINE_LENGTH.
    LineReader reader(fd, max);
    std::vector<std::string> lines;
    while (auto l = reader.next_line()) lines.push_back(*l);
    ::close(fd);
    return lines;
}

TEST(Framing, LinesEndAtLineFeedsWithOneCarriageReturnRemoved) {
    // Traced: "a\r\n" gives "a"; "b\n" gives "b"; the lone "\n" gives ""; "c\r\r\n" loses only its
    // last CR and gives "c\r". The unterminated "\rd" keeps its leading CR, since only a CR just
    // before the line feed is removed.
    EXPECT_EQ(all_lines("a\r\nb\n\nc\r\r\n\rd"), (std::vector<std::string>{"a", "b", "", "c\r", "\rd"}));
    // Empty input yields no lines at all, not one empty line.
    EXPECT_EQ(all_lines(""), std::vector<std::string>{});
    // A final line feed closes the last line without adding an empty one after it.
    EXPECT_EQ(all_lines("x\n"), std::vector<std::string>{"x"});
}

TEST(Framing, TheLimitCountsTheLineFeedAndALongerLineIsDroppedWhole) {
    // Small limit: the reader's 8192-byte buffer boundaries fall inside and outside lines.
    const std::string fits(9999, 'a');       // 10000 with its line feed
    // 10000 characters plus the line feed is 10001 bytes, one over the limit of 10000.
    const std::string too_long(10000, 'b');  // 10001
    // The over-long line is skipped whole, and reading resumes cleanly at "next".
    EXPECT_EQ(all_lines(fits + "\n" + too_long + "\nnext\n", 10000), (std::vector<std::string>{fits, "next"}));
    // Two over-long lines in a row are both dropped, and the limit-sized line after them still
    // arrives intact.
    EXPECT_EQ(all_lines(too_long + "\n" + too_long + "\n" + fits + "\n", 10000), std::vector<std::string>{fits});
    // An unterminated last line is held to the same limit.
    EXPECT_EQ(all_lines("x\n" + too_long, 10000), std::vector<std::string>{"x"});
}

TEST(Framing, SixteenMebibytesWithTheLineFeedIsTheLongestLine) {
    // MAX_LINE_LENGTH - 1 characters plus the line feed is exactly the limit. The second line, one
    // character longer, must be dropped.
    const std::string fits(MAX_LINE_LENGTH - 1, 'a');
    auto lines = all_lines(fits + "\n" + fits + "a\nok\n");
    // Asserting the count first keeps the indexing below within bounds.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), MAX_LINE_LENGTH - 1);
    EXPECT_EQ(lines[1], "ok");
}

// Every test request uses id 1, and params default to null, meaning absent.
Request request(std::string method, Json params = nullptr) {
    return Request{1, std::move(method), std::move(params)};
}

// Builds {"_meta":{...}}; a null argument omits that key. The default empty capabilities object
// counts as present, and a non-string version such as a number is kept as given.
Json meta(Json version, Json caps = Json::object()) {
    Json m = Json::object();
    if (!version.is_null()) m[kVersionKey] = std::move(version);
    if (!caps.is_null()) m[kCapsKey] = std::move(caps);
    return Json{{"_meta", std::move(m)}};
}

// An error is wrapped by error_message with a null id, and only its "error" member is kept.
// Expectations therefore hold just the code, message and data.
std::string answer_text(Answer a) {
    if (auto* r = std::get_if<Json>(&a)) return r->dump();
    return error_message(nullptr, std::get<RpcError>(a))["error"].dump();
}

// Without a caller's ClientInfo each call starts from a fresh one, so nothing recorded by one call
// carries into the next.
std::string dispatch(std::string method, Json params = nullptr, ClientInfo* info = nullptr) {
    ClientInfo local;
    auto r = request(std::move(method), std::move(params));
    return answer_text(dispatch_immediate(r, info ? *info : local));
}

TEST(Dispatch, MetadataChecks) {
    const std::string missing = "request _meta is missing or has malformed required fields: ";
    // An unsupported per-request version gets its own error, which echoes the request and lists
    // every supported version.
    EXPECT_EQ(dispatch("tools/list", meta("1999-01-01", nullptr)),
              R"({"code":-32022,"message":"Unsupported protocol version","data":{"requested":"1999-01-01","supported":)" +
                  kSupported + "}}");
    // The newest version needs the capabilities key; without it the error names the missing key.
    EXPECT_EQ(dispatch("tools/list", meta("2026-07-28", nullptr)),
              R"({"code":-32602,"message":")" + missing + kCapsKey + "\"}");
    // A capabilities object of the wrong shape is reported the same way as a missing one.
    EXPECT_EQ(dispatch("tools/list", meta("2026-07-28", Json{{"roots", 1}})),
              R"({"code":-32602,"message":")" + missing + kCapsKey + "\"}");
    // With no params at all, both keys are named in order, version first, separated by a comma.
    EXPECT_EQ(dispatch("server/discover"),
              R"({"code":-32602,"message":")" + missing + kVersionKey + ", " + kCapsKey + "\"}");
    // An earlier per-request version needs no capabilities; a number is no version at all.
    EXPECT_EQ(dispatch("ping", meta("2025-06-18", nullptr)), "{}");
    // A numeric version is treated as no version, so ping falls back to the plain answer.
    EXPECT_EQ(dispatch("ping", meta(2026, nullptr)), "{}");
    // A numeric version also gives the plain tools form, which starts directly with "tools" and
    // has no resultType prefix.
    EXPECT_EQ(dispatch("tools/list", meta(2026, nullptr)).substr(0, 10), R"({"tools":[)");
}

TEST(Dispatch, PingAndListFollowTheEffectiveVersion) {
    ClientInfo info;
    // A fresh ClientInfo with no _meta answers ping with an empty object.
    EXPECT_EQ(dispatch("ping", nullptr, &info), "{}");
    // Under the newest version ping is refused as an unknown method; the message is the method
    // name.
    EXPECT_EQ(dispatch("ping", meta("2026-07-28"), &info), R"({"code":-32601,"message":"ping"})");
    // Under the newest version tools/list gains resultType, ttlMs and cacheScope ahead of the
    // tools.
    const std::string current = dispatch("tools/list", meta("2026-07-28"), &info);
    EXPECT_TRUE(current.starts_with(R"({"resultType":"complete","ttlMs":0,"cacheScope":"private","tools":[{"name":"get_status")"))
        << current;
    // A later initialize records the version asked for, as sent.
    auto init = request("initialize", Json{{"protocolVersion", "2026-07-28"}, {"capabilities", Json::object()},
                                           {"clientInfo", {{"name", "c"}, {"version", "1"}}}});
    // The answer states the negotiated 2025-11-25, not the version requested.
    EXPECT_EQ(std::get<Json>(dispatch_immediate(init, info))["protocolVersion"], "2025-11-25");
    // Ping is now refused without any _meta, so the stored version, not the negotiated answer,
    // decides how later requests are handled.
    EXPECT_EQ(dispatch("ping", nullptr, &info), R"({"code":-32601,"message":"ping"})");
    // A per-request earlier version overrides the recorded one for that request only.
    EXPECT_EQ(dispatch("ping", meta("2025-06-18", nullptr), &info), "{}");
}

TEST(Dispatch, RefusedMethodsNameThemselves) {
    // The method match is case-sensitive, so "Tools/List" is refused like any unknown method.
    for (std::string m : {"completion/complete", "logging/setLevel", "prompts/list", "prompts/get", "resources/list",
                          "resources/templates/list", "resources/read", "resources/subscribe", "resources/unsubscribe",
                          "subscriptions/listen", "resources/directory/read", "tasks/get", "tasks/update", "tasks/cancel",
                          "skills/list", "skills/get", "foo/bar", "Tools/List"})
        EXPECT_EQ(dispatch(m), R"({"code":-32601,"message":")" + m + "\"}");
}

TEST(Dispatch, DiscoveryResult) {
    // Server information sits inside _meta under its own key rather than as a top-level serverInfo
    // field.
    EXPECT_EQ(dispatch("server/discover", meta("2025-06-18")),
              R"({"resultType":"complete","supportedVersions":)" + kSupported +
                  R"(,"capabilities":{"tools":{}},"instructions":"Control Zyqora (ZYQ) downloads via MCP tools.",)"
                  R"("ttlMs":0,"cacheScope":"private","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"zyq-mcp","version":"0.1.0"}}})");
}

TEST(Catalogue, ExactBytes) {
    Json list = Json::array();
    // Each catalogue entry is moved into one array so a single dump can be compared with the
    // expected bytes.
    for (auto& t : tool_catalogue()) list.push_back(std::move(t));
    EXPECT_EQ(list.dump(), kCatalogue);
}

// The request line a call would send, or the text of the result that answers it at once.
std::string relayed(std::string_view name, Json arguments) {
    // tool_request either answers at once, for bad arguments or an unknown tool, or yields an IPC
    // request, which is shown here in its serialized form.
    auto r = tool_request(name, arguments);
    if (auto* result = std::get_if<ToolResult>(&r)) return (result->is_error ? "error: " : "ok: ") + result->text;
    return ipc::serialize_request(std::get<ipc::IpcRequest>(r));
}

// Rows show that get_status ignores any arguments and that "path" is always null. A non-string
// filename becomes null. The url must be a string, though an empty one or one with spaces passes
// unchanged. An id must be a string. Tool names match exactly, with no case folding or trimming.
TEST(Relay, ToolsBecomeRequestsOrAnswerAtOnce) {
    const std::vector<std::tuple<std::string, Json, std::string>> table = {
        {"get_status", {{"x", 1}, {"url", 2}}, R"("Status")"},
        {"list_downloads", nullptr, R"("List")"},
        {"add_download", {{"url", "https://h/f"}}, R"({"AddDownload":{"url":"https://h/f","path":null,"filename":null}})"},
        {"add_download", {{"url", ""}, {"filename", ""}}, R"({"AddDownload":{"url":"","path":null,"filename":""}})"},
        {"add_download", {{"url", " u "}, {"filename", 3}}, R"({"AddDownload":{"url":" u ","path":null,"filename":null}})"},
        {"add_download", {{"url", "u"}, {"filename", Json::array()}}, R"({"AddDownload":{"url":"u","path":null,"filename":null}})"},
        {"add_download", nullptr, "error: missing 'url' parameter"},
        {"add_download", Json::object(), "error: missing 'url' parameter"},
        {"add_download", {{"url", 5}}, "error: missing 'url' parameter"},
        {"add_download", {{"url", nullptr}, {"filename", "f"}}, "error: missing 'url' parameter"},
        {"pause_download", {{"id", "7"}}, R"({"Pause":{"id":"7"}})"},
        {"resume_download", {{"id", "7"}}, R"({"Resume":{"id":"7"}})"},
        {"remove_download", {{"id", "7"}}, R"({"Cancel":{"id":"7"}})"},
        {"pause_download", {{"id", 7}}, "error: missing 'id' parameter"},
        {"remove_download", nullptr, "error: missing 'id' parameter"},
        {"Get_Status", nullptr, "error: unknown tool: Get_Status"},
        {"get_status ", nullptr, "error: unknown tool: get_status "},
        {"", nullptr, "error: unknown tool: "},
    };
    for (const auto& [name, arguments, expected] : table) EXPECT_EQ(relayed(name, arguments), expected) << name;
}

TEST(Relay, OutcomesBecomeOneTextItem) {
    auto shown = [](ipc::IpcResult r) {
        // The outcome becomes a ToolResult first; tool_result_json then wraps it as one text
        // content item plus isError.
        auto t = tool_result(r);
        return tool_result_json(t).dump();
    };
    // Ok is shown as the JSON string "Ok", so its quotes appear escaped inside the text.
    EXPECT_EQ(shown(ipc::IpcResponse{ipc::Ok{}}), R"({"content":[{"type":"text","text":"\"Ok\""}],"isError":false})");
    EXPECT_EQ(shown(ipc::IpcResponse{ipc::Error{""}}), R"({"content":[{"type":"text","text":""}],"isError":true})");
    EXPECT_EQ(shown(ipc::IpcResponse{ipc::Error{"no such download"}}),
              R"({"content":[{"type":"text","text":"no such download"}],"isError":true})");
    // Payloads are pretty-printed with a two-space indent, so the text holds line feeds.
    EXPECT_EQ(shown(ipc::IpcResponse{ipc::Downloads{}}),
              R"({"content":[{"type":"text","text":"{\n  \"Downloads\": []\n}"}],"isError":false})");
    // Transport failures get the "not reachable over IPC" prefix before the error's own message.
    EXPECT_EQ(shown(make_err(ipc::IpcError(ipc::IpcError::EmptyResponse{}))),
              R"({"content":[{"type":"text","text":"ZYQ app is not reachable over IPC: empty IPC response"}],"isError":true})");
}

// A tool call relayed over the server's endpoint, to its result.
ToolResult relay(const McpServer& server, std::string name) {
    // Each call gets its own io_context. run returns only after the coroutine finishes, so
    // `result` is set by then.
    boost::asio::io_context ioc;
    std::optional<ToolResult> result;
    boost::asio::co_spawn(ioc, relay_tool_call(server, std::move(name), nullptr, {}),
                          [&](std::exception_ptr e, ToolResult r) {
                              // Rethrowing in the completion handler lets a failure escape ioc.run
                              // and fail the test instead of leaving `result` empty.
                              if (e) std::rethrow_exception(e);
                              result = std::move(r);
                          });
    ioc.run();
    return *result;
}

// The application's answers take their memory from the one budget of the server, which every
// call shares: four times the line (its line feed not counted) once it has ended. A line of a
// quarter of the budget fits, one byte more is the tool's error at once; a call whose line does
// not fit beside what others hold waits for them; and a call gives its share back when it ends.
TEST(Relay, AnAnswerOverTheResponseBudgetIsTheToolsError) {
    zyq::test::FakeApp app;
    ::setenv("XDG_RUNTIME_DIR", app.runtime_dir().c_str(), 1);
    constexpr std::size_t kBudget = 64 * 1024;
    // Traced: 16385 bytes with the line feed is 16384 without it, and 4 × 16384 = 65536, exactly
    // the budget.
    constexpr std::size_t kLongest = kBudget / 4 + 1;  // with its line feed
    const McpServer server{ipc::DefaultPipe{}, std::make_shared<ipc::ResponseBudget>(kBudget)};
    // {"Error":"eee..."} and its line feed, `size` bytes in all.
    const auto error_line = [](std::size_t size) {
        // The 13 bytes are the ten of {"Error":" plus the two of "} and the line feed.
        return zyq::test::FakeApp::line(R"({"Error":")" + std::string(size - 13, 'e') + "\"}");
    };
    // The exact text of a refusal, which arrives as the tool's error rather than as the
    // application's answer.
    const std::string over = "ZYQ app is not reachable over IPC: I/O error: IPC responses in progress would hold more "
                             "than 65536 bytes";
    // What the other calls of the process hold meanwhile.
    ipc::BudgetShare others(server.response_budget);
    struct Case {
        std::size_t line;
        std::size_t held_by_others;
        bool over;
    };
    // Traced: 16385 bytes alone just fits, and one byte more is refused. A repeat shows a refusal
    // left nothing held. At 8192 bytes, 4 × 8191 = 32764 fits beside the 32768 held. A too-long
    // line while half is held is still refused outright rather than waiting.
    const Case cases[] = {
        {kLongest, 0, false},           {kLongest + 1, 0, true},       {kLongest, 0, false},
        {kLongest / 2, kBudget / 2, false}, {kLongest + 1, kBudget / 2, true}, {kLongest, 0, false},
    };
    for (const auto& k : cases) {
        // Drops what the previous case held, so each case starts from its own holdings.
        others.release();
        if (k.held_by_others > 0) {
            // The share must hold exactly the amount asked for, or the case would not test what it
            // states.
            ASSERT_EQ(others.grow(k.held_by_others, k.held_by_others), k.held_by_others);
        }
        app.push(error_line(k.line));
        const ToolResult r = relay(McpServer(server), "list_downloads");  // a copy shares the budget
        const std::string what = "line of " + std::to_string(k.line) + ", " + std::to_string(k.held_by_others) + " held";
        // Every case is an error: either the application's Error answer or the budget refusal.
        EXPECT_TRUE(r.is_error) << what;
        // A served answer's text is only the run of e's, 13 bytes shorter than the line.
        EXPECT_TRUE(r.text == (k.over ? over : std::string(k.line - 13, 'e'))) << what << ": " << r.text.substr(0, 120);
    }

    // The longest line while others hold half: it waits for them, then is served.
    others.release();
    ASSERT_EQ(others.grow(kBudget / 2, kBudget / 2), kBudget / 2);
    app.push(error_line(kLongest));
    // The call blocks on the budget, so it runs on its own thread while this one releases.
    auto waiting = std::async(std::launch::async, [&] { return relay(McpServer(server), "list_downloads"); });
    // Waiting until the budget reports one waiter ensures the call is blocked before the release,
    // not just late.
    ASSERT_TRUE(zyq::test::eventually([&] { return server.response_budget->waiting() == 1; }));
    others.release();
    const ToolResult r = waiting.get();
    // Served whole after the release: 16385 − 13 = 16372 characters.
    EXPECT_EQ(r.text.size(), kLongest - 13);
}

// Calls released together whose answers each fit the budget alone but not all at once: one is
// always served whole, any other whole too or with the error of a budget gone over.
TEST(Relay, OfAnswersThatEachFitAloneOneIsAlwaysServed) {
    zyq::test::FakeApp app;
    ::setenv("XDG_RUNTIME_DIR", app.runtime_dir().c_str(), 1);
    constexpr std::size_t kBudget = 1024 * 1024;
    const McpServer server{ipc::DefaultPipe{}, std::make_shared<ipc::ResponseBudget>(kBudget)};
    // Each answer is sized to fit the budget alone, but eight of them together cannot all be held.
    const auto list = zyq::test::FakeApp::list_of(kBudget / 4 - 1024);
    const std::string over = "ZYQ app is not reachable over IPC: I/O error: IPC responses in progress would hold more "
                             "than 1048576 bytes";
    constexpr std::size_t kTogether = 8;
    constexpr std::size_t kRounds = 20;
    for (std::size_t round = 0; round < kRounds; ++round) {
        // Queues one answer for each of the eight calls of this round.
        for (std::size_t i = 0; i < kTogether; ++i) app.push(zyq::test::FakeApp::after(list, kTogether * (round + 1)));
        // A fresh context each round, so no work from one round spills into the next.
        boost::asio::io_context ioc;
        std::vector<ToolResult> results;
        // Handlers can run on any of the four threads, so pushes onto `results` are serialized.
        std::mutex m;
        for (std::size_t i = 0; i < kTogether; ++i) {
            boost::asio::co_spawn(ioc, relay_tool_call(server, "list_downloads", nullptr, {}),
                                  [&](std::exception_ptr e, ToolResult r) {
                                      if (e) std::rethrow_exception(e);
                                      std::lock_guard lk(m);
                                      results.push_back(std::move(r));
                                  });
        }
        std::vector<std::thread> threads;
        // Four threads share the context, so the eight calls compete for the budget concurrently.
        for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ioc.run(); });
        for (auto& t : threads) t.join();
        ASSERT_EQ(results.size(), kTogether);
        std::size_t served = 0;
        std::size_t refused = 0;
        for (const auto& r : results) {
            // A served list begins with the pretty-printed Downloads header.
            if (!r.is_error && r.text.starts_with("{\n  \"Downloads\": [\n")) ++served;
            if (r.is_error && r.text == over) ++refused;
        }
        // Contention must never starve every call: at least one is served in each round.
        EXPECT_GE(served, 1u) << "round " << round << ": " << refused << " refused";
        // No third outcome is allowed: each result is either served whole or refused with the
        // exact budget text.
        EXPECT_EQ(served + refused, kTogether) << "round " << round;
    }
}

}  // namespace
}  // namespace zyq::mcp
