/*
 * Tests the browser-host relay end to end. Length-prefixed request frames go into a pipe,
 * relay_messages forwards valid requests over IPC to a fake app, and its reply frames are
 * collected from a temporary file. RuntimeDir points the relay's default pipe at the fake app's
 * folder, and relay() drives one whole run on one input. The tests check the order and content of
 * requests and replies, how each error is reported, the 16 MiB length limit, where input may end,
 * and the little-endian framing.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "frames.hpp"
#include "zyq/browser_host/relay.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/test/fake_app.hpp"
#include "zyq/test/files.hpp"

namespace zyq::browser_host {
namespace {

using test::frame;
using test::length_prefix;
using zyq::test::FakeApp;

// Points the IPC client's default pipe at `folder` while alive.
class RuntimeDir {
public:
    explicit RuntimeDir(const std::filesystem::path& folder) {
        // Only a variable that was set is saved, so the destructor can tell "restore this value"
        // from "remove the variable".
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    }
    ~RuntimeDir() {
        if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }

private:
    std::optional<std::string> saved_;
};

// The outcome of one relay run: its result, the reply bodies it wrote in order, and the input
// bytes it never consumed.
struct RelayRun {
    Result<void, platform::IoError> result;
    std::vector<std::string> replies;
    std::string unread;  // what the relay left in its input
};

// Runs the relay on a pipe that carries `input` and then ends.
RelayRun relay(const std::string& input) {
    auto in = platform::make_pipe();
    if (!in) throw std::runtime_error("pipe");
    std::FILE* out = std::tmpfile();
    // The input is written on its own thread because a pipe holds only a limited amount; writing a
    // 16 MiB frame before the relay starts reading would block forever. Closing the write end
    // gives the relay its end of input.
    std::thread writer([&] {
        (void)platform::write_all(in->write.get(), input);
        in->write.reset();
    });
    RelayRun run{relay_messages(in->read.get(), ::fileno(out), ipc::DefaultPipe{}), {}, {}};
    // Draining the pipe after the relay returns lets a writer that is still blocked on unread
    // input finish, so join cannot hang; it also records what the relay left behind.
    auto rest = platform::read_to_end(in->read.get());
    writer.join();
    // "?" marks a failed read, so that no unread-input check can pass by accident.
    run.unread = rest ? *rest : "?";
    // The relay wrote through the descriptor, so the FILE buffer is empty; rewinding moves the
    // shared offset back to the first reply.
    std::rewind(out);
    auto written = platform::read_to_end(::fileno(out));
    std::fclose(out);
    run.replies = test::split_frames(written ? *written : std::string());
    return run;
}

// Serves as the failure message of an assertion and as the text that error assertions compare
// against.
std::string error_debug(const RelayRun& run) { return run.result ? "success" : run.result.error().debug(); }

class Relay : public ::testing::Test {
protected:
    FakeApp app;
    // Members are built in declaration order, so app exists before its folder is handed to
    // RuntimeDir.
    RuntimeDir runtime{app.runtime_dir()};

    // Each request kind the tests send is given its reply, so every well-formed request gets an
    // answer.
    void SetUp() override {
        app.answer("Ping", FakeApp::line(R"({"Pong":{"version":"1.4.0"}})"));
        app.answer("Status", FakeApp::line(R"({"AppStatus":{"version":"1.4.0","active":2,"queued":1,"total_speed_bps":9}})"));
        app.answer("AddDownload", FakeApp::line(R"({"Added":{"id":"d-1"}})"));
    }
};

TEST_F(Relay, RequestsInObjectAndArrayFormReachTheApp) {
    struct Case {
        std::string body;
        std::string request_line;
        std::string reply;
    };
    // Object form takes fields in any order and ignores unknown ones. Array form is positional,
    // with url, filename and path: ["add_download","u",null,"/d"] becomes url "u", path "/d",
    // filename null. The status reply keeps only the version.
    const std::vector<Case> cases = {
        {R"({"type":"ping"})", "\"Ping\"\n", R"({"ok":true,"version":"1.4.0"})"},
        {R"(["ping"])", "\"Ping\"\n", R"({"ok":true,"version":"1.4.0"})"},
        {R"({"extra":[1,{"a":null}],"type":"ping","more":true})", "\"Ping\"\n", R"({"ok":true,"version":"1.4.0"})"},
        {R"({"type":"status"})", "\"Status\"\n", R"({"ok":true,"version":"1.4.0"})"},
        {R"(["status"])", "\"Status\"\n", R"({"ok":true,"version":"1.4.0"})"},
        {R"({"type":"add_download","url":"https://h/a.iso"})",
         "{\"AddDownload\":{\"url\":\"https://h/a.iso\",\"path\":null,\"filename\":null}}\n", R"({"ok":true,"id":"d-1"})"},
        {R"({"path":"/d","url":"u","filename":"f.bin","type":"add_download"})",
         "{\"AddDownload\":{\"url\":\"u\",\"path\":\"/d\",\"filename\":\"f.bin\"}}\n", R"({"ok":true,"id":"d-1"})"},
        {R"(["add_download","u",null,"/d"])", "{\"AddDownload\":{\"url\":\"u\",\"path\":\"/d\",\"filename\":null}}\n",
         R"({"ok":true,"id":"d-1"})"},
        {R"({"type":"add_download","url":"","filename":null,"path":null})",
         "{\"AddDownload\":{\"url\":\"\",\"path\":null,\"filename\":null}}\n", R"({"ok":true,"id":"d-1"})"},
    };
    // All frames go into one input, so a single run has to serve them in order.
    std::string input;
    for (const auto& c : cases) input += frame(c.body);
    const RelayRun run = relay(input);
    EXPECT_TRUE(run.result) << error_debug(run);
    ASSERT_EQ(run.replies.size(), cases.size());
    const auto lines = app.requests();
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].body);
        EXPECT_EQ(lines[i], cases[i].request_line);
        EXPECT_EQ(run.replies[i], cases[i].reply);
    }
}

// Malformed requests get an ok:false reply from the relay itself, and the app never sees them.
TEST_F(Relay, InvalidRequestsAreAnsweredWithoutAnExchange) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // The empty body of a zero-length frame.
        {"", R"({"ok":false,"error":"invalid request: EOF while parsing a value at line 1 column 0"})"},
        {R"({"type":"Ping"})",
         R"({"ok":false,"error":"invalid request: unknown variant `Ping`, expected one of `ping`, `status`, `add_download` at line 1 column 14"})"},
        {R"({"type":1})",
         R"({"ok":false,"error":"invalid request: invalid type: integer `1`, expected variant identifier at line 1 column 9"})"},
        {R"({"type":"add_download"})", R"({"ok":false,"error":"invalid request: missing field `url`"})"},
        {R"({"type":"add_download","url":7})",
         R"({"ok":false,"error":"invalid request: invalid type: integer `7`, expected a string"})"},
    };
    std::string input;
    for (const auto& c : cases) input += frame(c.first);
    // A top-level array nested 200 deep is refused at its first character, because a sequence is
    // not a variant name.
    input += frame(std::string(200, '[') + std::string(200, ']'));
    // The prefix is 22 characters long, so column 150 is the 128th '['. That is where parsing
    // stops with the recursion error.
    input += frame(R"({"type":"ping","deep":)" + std::string(200, '[') + std::string(200, ']') + "}");
    input += frame(R"({"type":"ping"})");  // still served after them all
    const RelayRun run = relay(input);
    EXPECT_TRUE(run.result) << error_debug(run);
    ASSERT_EQ(run.replies.size(), cases.size() + 3);
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(run.replies[i], cases[i].second);
    EXPECT_EQ(run.replies[cases.size()],
              R"({"ok":false,"error":"invalid request: invalid type: sequence, expected variant identifier at line 1 column 1"})");
    EXPECT_EQ(run.replies[cases.size() + 1],
              R"({"ok":false,"error":"invalid request: recursion limit exceeded at line 1 column 150"})");
    EXPECT_EQ(run.replies.back(), R"({"ok":true,"version":"1.4.0"})");
    // Only the final ping reached the app.
    EXPECT_EQ(app.requests(), std::vector<std::string>{"\"Ping\"\n"});
}

TEST_F(Relay, TheLargestMessageIsServedAndOneByteMoreEndsTheRelay) {
    // The limit itself, 16777216 bytes, is accepted.
    const std::string largest = test::padded_ping(MAX_MESSAGE_LEN);
    ASSERT_EQ(largest.size(), 16777216u);
    RelayRun run = relay(frame(largest));
    EXPECT_TRUE(run.result) << error_debug(run);
    EXPECT_EQ(run.replies, std::vector<std::string>{R"({"ok":true,"version":"1.4.0"})"});

    // The length alone decides: not a byte of the body is read.
    run = relay(length_prefix(MAX_MESSAGE_LEN + 1) + "{\"type\":\"ping\"}");
    EXPECT_EQ(error_debug(run), "Custom { kind: InvalidData, error: \"native message exceeds 16 MiB limit\" }");
    EXPECT_TRUE(run.replies.empty());
    EXPECT_EQ(run.unread, "{\"type\":\"ping\"}");
    // The largest value a 4-byte length can hold is refused in the same way.
    run = relay(length_prefix(0xFFFFFFFF));
    EXPECT_EQ(error_debug(run), "Custom { kind: InvalidData, error: \"native message exceeds 16 MiB limit\" }");
    // Only the largest message was forwarded; the refused lengths never reached the app.
    EXPECT_EQ(app.request_count(), 1u);
}

TEST_F(Relay, TheInputEndingWithinALengthIsTheNormalEnd) {
    // Cutting 0 to 3 bytes of a 4-byte length all count as a clean end of input after the one full
    // frame.
    for (std::size_t cut = 0; cut < 4; ++cut) {
        SCOPED_TRACE(cut);
        const RelayRun run = relay(frame(R"({"type":"ping"})") + length_prefix(15).substr(0, cut));
        EXPECT_TRUE(run.result) << error_debug(run);
        EXPECT_EQ(run.replies.size(), 1u);
    }
}

TEST_F(Relay, TheInputEndingWithinABodyIsAnError) {
    // Both a length with no body at all and a length followed by a partial body end in the same
    // error.
    for (const std::string& partial : {length_prefix(15), length_prefix(15) + R"({"type":"pi)"}) {
        const RelayRun run = relay(frame(R"({"type":"status"})") + partial);
        EXPECT_EQ(error_debug(run), "Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" }");
        EXPECT_EQ(run.replies, std::vector<std::string>{R"({"ok":true,"version":"1.4.0"})"});
    }
    EXPECT_EQ(app.request_count(), 2u);  // the cut message never reached the app
}

TEST_F(Relay, EveryAppAnswerAndFailureIsReplied) {
    // Queued answers are used up in order by the five status requests that follow.
    app.push(FakeApp::line(R"({"Error":"queue is full"})"));
    app.push(FakeApp::line(R"("Ok")"));
    app.push(FakeApp::line(R"({"Downloads":[]})"));
    app.push(FakeApp::close_after_read());
    app.push(FakeApp::line("not json"));
    std::string input;
    for (int i = 0; i < 5; ++i) input += frame(R"(["status"])");
    const RelayRun run = relay(input);
    EXPECT_TRUE(run.result) << error_debug(run);
    // Error maps to ok:false with its text, and any other answer to plain ok:true. An app that
    // closes without writing, or writes text that is not JSON, gets an "unavailable" reply, and
    // the relay keeps going.
    EXPECT_EQ(run.replies, (std::vector<std::string>{
                               R"({"ok":false,"error":"queue is full"})",
                               R"({"ok":true})",
                               R"({"ok":true})",
                               R"({"ok":false,"error":"ZYQ app unavailable: empty IPC response"})",
                               R"({"ok":false,"error":"ZYQ app unavailable: JSON error: expected value at line 1 column 1"})",
                           }));
}

TEST(RelayWithoutApp, EveryRequestIsAnsweredAndTheRelayGoesOn) {
    // An empty runtime folder has no app pipe, so each connection attempt fails with "No such
    // file".
    zyq::test::TempDir empty("zyq-no-app");
    RuntimeDir runtime(empty.path());
    const RelayRun run = relay(frame(R"({"type":"ping"})") + frame(R"(["add_download","u",null,null])"));
    EXPECT_TRUE(run.result) << error_debug(run);
    const std::string down =
        R"x({"ok":false,"error":"ZYQ app unavailable: I/O error: No such file or directory (os error 2)"})x";
    EXPECT_EQ(run.replies, (std::vector<std::string>{down, down}));
}

TEST(RelayFraming, RepliesAreLittleEndianFrames) {
    auto out = platform::make_pipe();
    ASSERT_TRUE(out);
    // A 0x0102-byte body must be preceded by the bytes 02 01 00 00.
    ASSERT_TRUE(write_message(out->write.get(), std::string(0x0102, 'x')));
    ASSERT_TRUE(write_message(out->write.get(), ""));
    out->write.reset();
    auto bytes = platform::read_to_end(out->read.get());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->substr(0, 4), std::string("\x02\x01\x00\x00", 4));
    // The empty message is just a zero length: four zero bytes at offset 4 + 0x0102 = 262.
    EXPECT_EQ(bytes->substr(4 + 0x0102), std::string(4, '\0'));

    // Several frames in one read each come out whole.
    auto in = platform::make_pipe();
    ASSERT_TRUE(in);
    ASSERT_TRUE(platform::write_all(in->write.get(), frame("ab") + frame("") + frame("cde")));
    in->write.reset();
    std::vector<std::string> bodies;
    // read_message yields an empty value at a clean end of input, which ends the loop; a read
    // error fails the assertion.
    for (;;) {
        auto m = read_message(in->read.get());
        ASSERT_TRUE(m);
        if (!*m) break;
        bodies.push_back(**m);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"ab", "", "cde"}));
}

}  // namespace
}  // namespace zyq::browser_host
