#pragma once
// A scripted stand-in for the desktop application: it listens on the Unix socket that the IPC
// client opens for the pipe "zyq-download-manager", inside a temp folder of its own. Hand that
// folder to a program as XDG_RUNTIME_DIR (or set it in-process) and every IPC call lands here.
//
// Every connection carries one exchange: the app reads one request line, picks an answer and
// writes it, then closes. It records every raw request line (with its line feed, exactly as
// received) and counts connections.
//
// Picking the answer for a request, first match wins:
//   1. the queue (`push`): answers taken in order, one per connection;
//   2. the answer set for the request's kind (`answer`): the variant name, such as "Status",
//      "List", "Pause" or "AddDownload" (a JSON string request is its text, an object request
//      its first key);
//   3. the default answer (`set_default`), at first the line {"Error":"no scripted answer"}.
//
//   zyq::test::FakeApp app;
//   app.answer("Status", FakeApp::line(R"({"AppStatus":{"version":"1.0","active":2,"queued":0,"total_speed_bps":5}})"));
//   app.push(FakeApp::raw("\"Ok\""));   // the next connection: "Ok" without a line feed, then close
//   setenv("XDG_RUNTIME_DIR", app.runtime_dir().c_str(), 1);
//   ... run the client ...
//   EXPECT_EQ(app.requests().at(0), "\"Status\"\n");
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zyq/test/wait.hpp"

namespace zyq::test {

class FakeApp {
public:
    // What the app does on one connection once the request has arrived.
    struct Answer {
        enum class Mode {
            Write,       // read the request, write `bytes` verbatim, close
            CloseUnread, // close as soon as the request has arrived, without reading it: the
                         // client's read then sees the connection reset (it counts as the end)
            Hold,        // read the request, write `bytes` (often none) and send nothing more; close
                         // when the client does or the app stops
        };
        Mode mode = Mode::Write;
        std::string bytes;                    // for Write and Hold
        std::chrono::milliseconds delay{0};   // wait this long before answering (cut short by stop)
        std::chrono::milliseconds pace{0};    // write one byte at a time, waiting this long before each
        // Answer only once this many requests in all have come (cut short by stop): answers
        // released together.
        std::size_t after_requests = 0;
    };

    // Fault modes and answers, ready made.
    static Answer line(std::string json) { return {Answer::Mode::Write, std::move(json) + "\n", {}}; }
    static Answer crlf_line(std::string json) { return {Answer::Mode::Write, std::move(json) + "\r\n", {}}; }
    // Exactly these bytes (no line feed added; several lines, invalid UTF-8, ...).
    static Answer raw(std::string bytes) { return {Answer::Mode::Write, std::move(bytes), {}}; }
    static Answer close_after_read() { return {Answer::Mode::Write, {}, {}}; }
    static Answer close_at_once() { return {Answer::Mode::CloseUnread, {}, {}}; }
    static Answer never_answer() { return {Answer::Mode::Hold, {}, {}}; }
    // An application at work on the answer that never ends it: a space every 2 s, so that the
    // exchange waits on it as long as a test runs, never ended for the application's silence.
    static Answer busy() {
        Answer a{Answer::Mode::Hold, std::string(4096, ' '), {}};
        a.pace = std::chrono::seconds(2);
        return a;
    }
    // Starts the answer with `bytes`, then sends nothing more.
    static Answer stall_after(std::string bytes) { return {Answer::Mode::Hold, std::move(bytes), {}}; }
    static Answer delayed(Answer a, std::chrono::milliseconds d) {
        a.delay = d;
        return a;
    }
    // The answer's bytes one at a time, `pause` before each (an application that answers slowly).
    static Answer trickled(Answer a, std::chrono::milliseconds pause) {
        a.pace = pause;
        return a;
    }
    // A valid list answer of `bytes` bytes with its line feed (at least 256): downloads whose
    // names fill it, in the compact form that zyq_api sends on, which is the text between
    // {"Downloads": and the closing brace.
    static Answer list_of(std::size_t bytes);
    static Answer after(Answer a, std::size_t requests) {
        a.after_requests = requests;
        return a;
    }

    struct Options {
        std::string name = "zyq-download-manager";  // the socket's name inside runtime_dir()
        // Never accept, with the listen queue full: every connect fails at once (the app has no
        // free instance).
        bool full_queue = false;
        // The listening socket is set up by a process running as this uid, so connected clients
        // see it as the server's user (SO_PEERCRED). Needs root; see can_listen_as_other_user().
        std::optional<uid_t> listener_uid;
    };

    FakeApp();
    explicit FakeApp(Options options);
    ~FakeApp();  // stops: held and delayed connections close
    FakeApp(const FakeApp&) = delete;
    FakeApp& operator=(const FakeApp&) = delete;

    // The folder that holds the socket (0700, removed at the end): XDG_RUNTIME_DIR for clients.
    const std::filesystem::path& runtime_dir() const;
    std::filesystem::path socket_path() const;

    void push(Answer a);                         // queue an answer for the next connection
    void answer(std::string kind, Answer a);     // the answer for every request of this kind
    void set_default(Answer a);

    // Raw request lines in arrival order, each as received (normally ending with "\n").
    std::vector<std::string> requests() const;
    std::size_t request_count() const;
    std::size_t connections() const;  // accepted connections so far
    // The most connections at one time that were accepted and not yet answered (or closed).
    // Each was open on the client's side all that time, so this never overstates the client's
    // sockets open at once.
    std::size_t peak_pending() const;
    // Blocks until at least `n` requests were recorded or `limit` passed; whether they were.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = kWaitLimit) const;
    // Blocks until a held connection has been closed by its client (or `limit` passed).
    bool wait_for_client_close(std::chrono::milliseconds limit = kWaitLimit) const;
    // Blocks until at least `n` held connections have been closed by their clients (or `limit`
    // passed); whether they were.
    bool wait_for_client_closes(std::size_t n, std::chrono::milliseconds limit = kWaitLimit) const;

    // Whether this process may set up a listener as another user (it runs as root).
    static bool can_listen_as_other_user();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The variant name of a compact JSON request line: "Status" for "\"Status\"\n", "Pause" for
// "{\"Pause\":{...}}\n"; empty when the line has neither form.
std::string request_kind(std::string_view line);

}  // namespace zyq::test
