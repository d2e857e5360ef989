// zyq_tray as a user runs it: the built program against the fake desktop application, its
// output lines and its exit status.
#include <signal.h>
#include <stdio.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "zyq/test/fake_app.hpp"

namespace zyq::e2e {
namespace {

using test::FakeApp;

// Path of the built tray program, taken from the build's ZYQ_TRAY_BINARY definition.
const std::string kTray = ZYQ_TRAY_BINARY;

// XDG_RUNTIME_DIR points the tray at the fake application's runtime directory, where its socket
// lives. NO_COLOR=1 keeps colour codes out of the output, so whole-string comparisons hold.
std::map<std::string, std::string> env_for(const FakeApp& app) {
    return {{"XDG_RUNTIME_DIR", app.runtime_dir().string()}, {"NO_COLOR", "1"}};
}

// Runs the tray to its end against `app`, with the environment from env_for.
RunResult tray(const FakeApp& app, std::vector<std::string> args) { return run(kTray, args, env_for(app)); }

// One download summary as JSON, with the id reused in url and file name, an unknown total and no
// progress. For example, summary("a", "Paused") has "id":"a", "file_name":"a.bin" and
// "status":"Paused".
std::string summary(const std::string& id, const std::string& status) {
    return R"({"id":")" + id + R"(","url":"https://example.com/)" + id + R"(","file_name":")" + id +
           R"(.bin","status":")" + status + R"(","total_bytes":null,"downloaded_bytes":0,"speed_bps":0})";
}

std::string downloads(const std::vector<std::string>& items) {
    std::string out = R"({"Downloads":[)";
    // A comma goes before every item but the first, so no items give {"Downloads":[]}.
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]}";
}

TEST(TrayCommands, StatusPrintsOneLineWithPlainNumbers) {
    FakeApp app;
    app.answer("Status",
               FakeApp::line(R"({"AppStatus":{"version":"1.2.3","active":2,"queued":0,"total_speed_bps":1048576}})"));
    auto r = tray(app, {"status"});
    EXPECT_EQ(r.status, 0);
    // The speed 1048576 is printed as the raw byte count, not scaled to MiB.
    EXPECT_EQ(r.out, "ZYQ v1.2.3 | active: 2 | queued: 0 | speed: 1048576 B/s\n");
    EXPECT_EQ(r.err, "");
    // Each request is one JSON value followed by a line feed; a bare command is a JSON string.
    EXPECT_EQ(app.requests(), std::vector<std::string>{"\"Status\"\n"});
}

TEST(TrayCommands, StatusWhileTheApplicationIsNotRunning) {
    // With no socket in the runtime directory, the connect fails with ENOENT, yet the exit status
    // stays 0.
    TempDir empty;  // no socket in it
    auto r = run(kTray, {"status"}, {{"XDG_RUNTIME_DIR", empty.path().string()}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ZYQ is not running: I/O error: No such file or directory (os error 2)\n");
}

TEST(TrayCommands, StatusAnsweredWithSomethingElseShowsTheDebugText) {
    FakeApp app;
    app.answer("Status", FakeApp::line(R"({"Error":"busy \"now\""})"));
    auto r = tray(app, {"status"});
    EXPECT_EQ(r.status, 0);
    // An unexpected answer is printed in its debug form, with the inner quotes escaped again.
    EXPECT_EQ(r.out, "Response: Error(\"busy \\\"now\\\"\")\n");
    EXPECT_EQ(r.err, "");
}

TEST(TrayCommands, PauseAllSendsPauseForEveryListedDownloadInOrder) {
    FakeApp app;
    app.answer("List", FakeApp::line(downloads(
                           {summary("a", "Paused"), summary("b", "Completed"), summary("c", "Downloading")})));
    // Every pause is answered with an error, and the success line below is printed regardless.
    app.answer("Pause", FakeApp::line(R"({"Error":"no such download"})"));  // results are not looked at
    auto r = tray(app, {"pause-all"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Sent pause to all downloads.\n");
    EXPECT_EQ(r.err, "");
    // Pause goes to every listed download in list order, whatever its status, even Completed.
    EXPECT_EQ(app.requests(), (std::vector<std::string>{"\"List\"\n", "{\"Pause\":{\"id\":\"a\"}}\n",
                                                        "{\"Pause\":{\"id\":\"b\"}}\n", "{\"Pause\":{\"id\":\"c\"}}\n"}));
    // Four connections: one for the list and a fresh one for each pause.
    EXPECT_EQ(app.connections(), 4u);
}

TEST(TrayCommands, PauseAllWithAnEmptyListOrFailingPauses) {
    {
        FakeApp app;
        app.answer("List", FakeApp::line(R"({"Downloads":[]})"));
        auto r = tray(app, {"pause-all"});
        EXPECT_EQ(r.out, "Sent pause to all downloads.\n");
        EXPECT_EQ(app.requests(), std::vector<std::string>{"\"List\"\n"});
    }
    {
        // Gone after answering the list: every pause fails, and the loop goes on.
        FakeApp app;
        app.answer("List", FakeApp::line(downloads({summary("a", "Paused"), summary("b", "Paused")})));
        // Each Pause connection is closed without an answer.
        app.answer("Pause", FakeApp::close_at_once());
        auto r = tray(app, {"pause-all"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Sent pause to all downloads.\n");
        EXPECT_EQ(r.err, "");
        // Both pauses still reach the application after the list, so a failed exchange does not
        // stop the loop.
        EXPECT_EQ(app.request_count(), 3u);
    }
}

TEST(TrayCommands, ResumeAllResumesExactlyTheDownloadsMarkedPaused) {
    FakeApp app;
    // Only the exact status "Paused" matches; "paused" and "Paused " with a trailing space are not
    // resumed.
    app.answer("List", FakeApp::line(downloads({summary("1", "Paused"), summary("2", "paused"),
                                                summary("3", "Paused "), summary("4", "Downloading")})));
    app.answer("Resume", FakeApp::line(R"("Ok")"));
    auto r = tray(app, {"resume-all"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Sent resume to paused downloads.\n");
    EXPECT_EQ(app.requests(), (std::vector<std::string>{"\"List\"\n", "{\"Resume\":{\"id\":\"1\"}}\n"}));
}

// An application that accepts the connection and then sends nothing: each one-shot command ends
// with the exchange's error once the application has been silent for 30 s.
TEST(TrayCommands, AFrozenApplicationEndsEachCommandWithTheError) {
    FakeApp app;
    app.set_default(FakeApp::never_answer());
    const std::vector<std::string> commands = {"status", "pause-all", "resume-all"};
    // All three are started before any wait, so their 30 s silences overlap instead of adding up
    // to 90 s.
    std::vector<std::unique_ptr<Child>> running;  // all at once: one wait for the three
    for (const auto& command : commands)
        running.push_back(std::make_unique<Child>(kTray, std::vector<std::string>{command}, env_for(app)));
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const auto r = running[i]->wait_for(kWaitLimit);
        ASSERT_TRUE(r.has_value()) << commands[i] << " still waits on the application";
        EXPECT_EQ(r->status, 0) << commands[i];
        EXPECT_EQ(r->out, "") << commands[i];
        EXPECT_EQ(r->err, "ZYQ is not running: I/O error: IPC response timed out: the application sent nothing for 30 s\n")
            << commands[i];
    }
    EXPECT_EQ(app.request_count(), commands.size());
    // Each tray closes its connection after giving up on the answer.
    EXPECT_TRUE(app.wait_for_client_closes(commands.size()));
}

TEST(TrayCommands, ListAnsweredWithSomethingElseEndsTheCommand) {
    FakeApp app;
    app.answer("List", FakeApp::line(R"({"AppStatus":{"version":"1.0","active":2,"queued":0,"total_speed_bps":0}})"));
    // Both commands print the unexpected List answer and stop; the two List requests below are all
    // that is sent.
    for (const char* command : {"pause-all", "resume-all"}) {
        auto r = tray(app, {command});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Response: AppStatus { version: \"1.0\", active: 2, queued: 0, total_speed_bps: 0 }\n");
    }
    EXPECT_EQ(app.requests(), (std::vector<std::string>{"\"List\"\n", "\"List\"\n"}));

    TempDir empty;
    auto r = run(kTray, {"resume-all"}, {{"XDG_RUNTIME_DIR", empty.path().string()}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ZYQ is not running: I/O error: No such file or directory (os error 2)\n");
}

TEST(TrayCommands, CommandLine) {
    FakeApp app;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status", "extra"}, {"frobnicate"}, {"--version"}, {"watch", "--now"}}) {
        auto r = tray(app, args);
        EXPECT_EQ(r.status, 2) << args.at(0);
        EXPECT_EQ(r.out, "") << args.at(0);
        EXPECT_NE(r.err, "") << args.at(0);
    }
    // A usage error never connects to the application.
    EXPECT_EQ(app.connections(), 0u);

    auto help = tray(app, {"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"Zyqora \u2014 Tray Monitor", "Query status once from the running ZYQ instance",
                             "Pause all active downloads in the running ZYQ instance",
                             "Resume downloads in the running ZYQ instance",
                             "Watch live status in a loop (daemon mode)"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    EXPECT_EQ(app.connections(), 0u);
}

// ---- the watch loop

// Whether the process has a handler for SIGINT now: the watch loop has one exactly while it
// waits for its next tick.
bool catches_sigint(pid_t pid) {
    // The SigCgt field of /proc/<pid>/status is a hex mask of caught signals, where bit n-1 stands
    // for signal n. For SIGINT (2) that is bit 1, so a mask of 0x2 gives true.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigCgt:", 0) == 0) {
            const auto mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (SIGINT - 1)) & 1;
        }
    }
    // Also false when the status file cannot be read, as once the process is gone.
    return false;
}

// A UTC timestamp with microseconds, two spaces, the INFO level and the zyq_tray target; group 1
// is the message.
const std::regex kLogLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO zyq_tray: (.*))");

// The messages of the log lines in `out`; a line of another shape fails the test.
std::vector<std::string> log_messages(const std::string& out) {
    std::vector<std::string> messages;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, kLogLine)) << line;
        // When the match fails, m is empty, so the whole line is kept and shows up in the
        // comparison.
        messages.push_back(m.size() > 1 ? m[1].str() : line);
    }
    return messages;
}

const std::vector<std::string> kStartAndExit = {"ZYQ Tray monitor watching IPC endpoint...", "ZYQ Tray exiting."};

TEST(TrayWatch, CtrlCWhileWaitingWritesStartAndExitOnly) {
    // Both "watch" and no arguments at all run the loop.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"watch"}, std::vector<std::string>{}}) {
        FakeApp app;
        app.answer("Status",
                   FakeApp::line(R"({"AppStatus":{"version":"1.0","active":2,"queued":5,"total_speed_bps":0}})"));
        Child child(kTray, args, env_for(app));
        // Two Status requests show the loop has ticked twice before the signal.
        ASSERT_TRUE(app.wait_for_requests(2));  // two ticks, 2 s apart
        // Signalling before the handler is installed would kill the child with 128 + SIGINT
        // instead of a clean exit.
        ASSERT_TRUE(eventually([&] { return catches_sigint(child.pid()); }));
        child.signal(SIGINT);
        auto r = child.wait();
        EXPECT_EQ(r.status, 0);
        // Ticks log nothing, so only the start and exit lines appear.
        EXPECT_EQ(log_messages(r.out), kStartAndExit);  // no line for any tick
        EXPECT_EQ(r.err, "");
        for (const auto& request : app.requests()) EXPECT_EQ(request, "\"Status\"\n");
    }
}

TEST(TrayWatch, KeepsPollingSilentlyWhileTheApplicationIsAway) {
    FakeApp app;
    app.answer("Status", FakeApp::line(R"("Ok")"));
    const auto away = app.socket_path().string() + ".away";
    // With the socket renamed away, every connect fails as if the application were not running.
    ASSERT_EQ(::rename(app.socket_path().c_str(), away.c_str()), 0);
    Child child(kTray, {"watch"}, env_for(app));
    // The start line shows the loop is running while the socket is still away.
    ASSERT_TRUE(eventually([&] { return !child.out_so_far().empty(); }));
    ASSERT_EQ(::rename(away.c_str(), app.socket_path().c_str()), 0);  // the application is back
    // A request after the socket returns shows the loop went on polling through the failures.
    ASSERT_TRUE(app.wait_for_requests(1));
    ASSERT_TRUE(eventually([&] { return catches_sigint(child.pid()); }));
    child.signal(SIGINT);
    auto r = child.wait();
    EXPECT_EQ(r.status, 0);
    // The failed polls wrote no log line.
    EXPECT_EQ(log_messages(r.out), kStartAndExit);
    EXPECT_EQ(r.err, "");
}

TEST(TrayWatch, CtrlCDuringAnExchangeEndsTheProcessWithoutTheExitLine) {
    FakeApp app;
    // The exchange never completes, so the tray stays inside it, where no SIGINT handler is set.
    app.answer("Status", FakeApp::never_answer());
    Child child(kTray, {}, env_for(app));
    ASSERT_TRUE(app.wait_for_requests(1));
    EXPECT_FALSE(catches_sigint(child.pid()));  // no listener while the exchange is pending
    child.signal(SIGINT);
    auto r = child.wait();
    // The default disposition ends the process: 128 + 2 = 130, and the exit line is never written.
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(log_messages(r.out), std::vector<std::string>{kStartAndExit[0]});
}

}  // namespace
}  // namespace zyq::e2e
