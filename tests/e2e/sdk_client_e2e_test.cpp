// zyq_mcp under the official MCP TypeScript SDK client (tests/mcp-client, installed from its
// lock file by the test command), with the fake desktop application behind it.
#include "catalogue_text.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "zyq/test/child.hpp"
#include "zyq/test/fake_app.hpp"
#include "zyq/test/run_user_ns.hpp"

namespace {

using zyq::test::FakeApp;

// Splits on line feeds and keeps only text that ends in one, so a trailing piece without a line
// feed is dropped: "a\n\nb" gives {"a", ""}, and an empty output gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

// The client script prints one JSON line for the initialize result, one for the tool list, then
// one per call in the order sent, so the seven calls here yield nine lines.
TEST(McpSdkClient, InitializeListAndCallEveryTool) {
    const std::filesystem::path client_dir = ZYQ_MCP_CLIENT_DIR;
    // The script imports the SDK from this folder, so without the installed package the test stops
    // here with a hint instead of failing inside node.
    ASSERT_TRUE(std::filesystem::exists(client_dir / "node_modules" / "@modelcontextprotocol" / "sdk"))
        << "run `npm ci` in " << client_dir << " (scripts/test.sh does)";

    FakeApp app;
    app.answer("Status", FakeApp::line(R"({"AppStatus":{"version":"1.2","active":1,"queued":3,"total_speed_bps":10}})"));
    app.answer("List", FakeApp::line(
                           R"({"Downloads":[{"id":"7","url":"https://h/f","file_name":"f","status":"Paused","total_bytes":5,"downloaded_bytes":1,"speed_bps":0}]})"));
    app.answer("AddDownload", FakeApp::line(R"({"Added":{"id":"9"}})"));
    app.answer("Pause", FakeApp::line(R"("Ok")"));
    app.answer("Resume", FakeApp::line(R"({"Error":"not paused"})"));
    app.answer("Cancel", FakeApp::line(R"("Ok")"));

    // The second call omits "arguments", and the last add_download has no url. That call is
    // refused inside the server, so the application sees six requests, not seven.
    const std::string calls =
        R"([{"name":"get_status","arguments":{}},{"name":"list_downloads"},)"
        R"({"name":"add_download","arguments":{"url":"https://example.org/a.iso","filename":"b.iso"}},)"
        R"({"name":"pause_download","arguments":{"id":"7"}},{"name":"resume_download","arguments":{"id":"7"}},)"
        R"({"name":"remove_download","arguments":{"id":"7"}},{"name":"add_download","arguments":{}}])";
    // Arguments are the server binary, the runtime folder the script hands it, and the calls as
    // one JSON array string.
    const auto run = zyq::test::run(
        "/usr/bin/env", {"node", (client_dir / "drive.mjs").string(), ZYQ_MCP_BINARY, app.runtime_dir().string(), calls});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 9u) << run.out;

    EXPECT_EQ(lines[0], R"({"server":{"name":"zyq-mcp","version":"0.1.0"},"capabilities":{"tools":{}},)"
                        R"("instructions":"Control Zyqora (ZYQ) downloads via MCP tools."})");
    // The client's own schema types rebuild the objects (with "type" first): compare values.
    EXPECT_EQ(nlohmann::json::parse(lines[1]),
              nlohmann::json::parse(kCatalogue));
    // Builds the exact result line the client prints, where text_json is already a JSON string
    // literal; for example, result(R"("x")", true) gives
    // {"content":[{"type":"text","text":"x"}],"isError":true}.
    auto result = [](std::string text_json, bool is_error) {
        return R"({"content":[{"type":"text","text":)" + text_json + R"(}],"isError":)" + (is_error ? "true" : "false") + "}";
    };
    // A successful answer is the application's JSON re-indented with two spaces per level, with
    // fields in the order received, carried as a single text item.
    EXPECT_EQ(lines[2], result(R"("{\n  \"AppStatus\": {\n    \"version\": \"1.2\",\n    \"active\": 1,\n    \"queued\": 3,\n    \"total_speed_bps\": 10\n  }\n}")", false));
    EXPECT_EQ(lines[3], result(R"("{\n  \"Downloads\": [\n    {\n      \"id\": \"7\",\n      \"url\": \"https://h/f\",\n      \"file_name\": \"f\",\n)"
                               R"(      \"status\": \"Paused\",\n      \"total_bytes\": 5,\n      \"downloaded_bytes\": 1,\n      \"speed_bps\": 0\n    }\n  ]\n}")",
                               false));
    EXPECT_EQ(lines[4], result(R"("{\n  \"Added\": {\n    \"id\": \"9\"\n  }\n}")", false));
    EXPECT_EQ(lines[5], result(R"("\"Ok\"")", false));
    EXPECT_EQ(lines[6], result(R"("not paused")", true));
    EXPECT_EQ(lines[7], result(R"("\"Ok\"")", false));
    EXPECT_EQ(lines[8], result(R"("missing 'url' parameter")", true));

    // Every request ends in a line feed. add_download sends "path":null when none is given and
    // passes the filename through.
    EXPECT_EQ(app.requests(), (std::vector<std::string>{
                                  "\"Status\"\n", "\"List\"\n",
                                  R"({"AddDownload":{"url":"https://example.org/a.iso","path":null,"filename":"b.iso"}})" "\n",
                                  R"({"Pause":{"id":"7"}})" "\n", R"({"Resume":{"id":"7"}})" "\n",
                                  R"({"Cancel":{"id":"7"}})" "\n"}));
}

TEST(McpSdkClient, TheClientsDefaultEnvironmentFindsTheApplicationInRunUser) {
    // The client passes no XDG_RUNTIME_DIR: the application's socket is found in the session's
    // /run/user/<uid>, made here in a /run/user of the test's own.
    ZYQ_RUN_WITH_PRIVATE_RUN_USER();
    const std::filesystem::path client_dir = ZYQ_MCP_CLIENT_DIR;
    ASSERT_TRUE(std::filesystem::exists(client_dir / "node_modules" / "@modelcontextprotocol" / "sdk"))
        << "run `npm ci` in " << client_dir << " (scripts/test.sh does)";
    FakeApp app;
    app.answer("Status", FakeApp::line(R"({"AppStatus":{"version":"1.2","active":0,"queued":0,"total_speed_bps":0}})"));
    // mkdir must succeed, so this folder must not exist yet in the test's own /run/user.
    const auto run_user_uid = std::filesystem::path("/run/user") / std::to_string(::geteuid());
    ASSERT_EQ(::mkdir(run_user_uid.c_str(), 0700), 0);
    // The application's own folder shows there (a bind mount: a link would be refused).
    ASSERT_EQ(::mount(app.runtime_dir().c_str(), run_user_uid.c_str(), nullptr, MS_BIND, nullptr), 0);

    // An empty runtime folder argument gives the server no folder, so it must find the socket
    // under /run/user/<euid> through the bind mount.
    const auto run = zyq::test::run(
        "/usr/bin/env", {"node", (client_dir / "drive.mjs").string(), ZYQ_MCP_BINARY, "", R"([{"name":"get_status"}])"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_of(run.out);
    // Three lines: the initialize result, the tool list, and the one get_status result.
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[2], R"({"content":[{"type":"text","text":"{\n  \"AppStatus\": {\n    \"version\": \"1.2\",\n)"
                        R"(    \"active\": 0,\n    \"queued\": 0,\n    \"total_speed_bps\": 0\n  }\n}"}],"isError":false})");
    // A single Status request proves the socket was reached through the mounted folder.
    EXPECT_EQ(app.requests(), std::vector<std::string>{"\"Status\"\n"});
}

}  // namespace
