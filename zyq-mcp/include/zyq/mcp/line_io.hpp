#pragma once
// The framing of the standard-I/O service: lines in, whole lines out.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "zyq/common/result.hpp"
#include "zyq/mcp/protocol.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/platform/io_error.hpp"

namespace zyq::mcp {

// Reads lines from a file descriptor through an 8192-byte buffer. A line longer than
// `max_length` (its line feed included) is dropped whole, up to and including its line feed.
// A read error counts as the end of input, and so does `stop_fd` becoming readable (when given):
// reading ends without waiting for the client.
class LineReader {
public:
    explicit LineReader(int fd, std::size_t max_length = MAX_LINE_LENGTH, int stop_fd = -1)
        : fd_(fd), max_length_(max_length), stop_fd_(stop_fd) {}

    // The next line without its line feed and one carriage return before it; nothing at the
    // end of input. A last line without a line feed still counts.
    std::optional<std::string> next_line();

    // Waits without reading until the client closes its end of the input (lines may still be
    // left unread there), `wake_fd` or the stop descriptor becomes readable, or `timeout_ms`
    // passes (never when negative). With `watch_input` false, only the last three end the wait.
    // Whether the input was seen closed.
    bool wait_unread(int wake_fd, int timeout_ms, bool watch_input);

private:
    bool fill();

    int fd_;
    std::size_t max_length_;
    int stop_fd_;
    char buf_[8192];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool eof_ = false;
};

// The one writer of standard output: a thread of its own owns the descriptor and a queue of
// lines, and writes each message as one compact JSON line, whole, before the next one. Whoever
// hands it a message never waits for a client that stops reading. A write waits for room
// without blocking in the system, so closing the output ends it at once.
class Output {
public:
    // What became of a posted line, told on the writer's thread (or on the poster's, for a line
    // posted once the output is closed): the error when its write failed; nothing when it was
    // written or dropped because the output closed.
    using Done = std::function<void(const std::optional<platform::IoError>&)>;

    explicit Output(int fd);
    ~Output();  // closes the output and waits for the writer
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // `message` as compact JSON and a line feed: the line that post() queues.
    static std::string line_of(const Json& message);
    // Queues `line`, made by line_of(); `done` runs once it has left the queue and its memory
    // has been given back.
    // Once closed, a line is dropped and `done` runs at once with nothing; a write that closing
    // cuts short also reports nothing. A failed write closes the output.
    void post(std::string line, Done done);
    // Drops what is queued and ends a write in progress; later lines are dropped at once.
    void close();
    // close(), then waits for the writer's thread to end.
    void stop();
    bool is_closed();
    // Becomes readable once the output is closed, by close() or by a failed write.
    int closed_fd() const { return wake_.read.get(); }

private:
    struct Line {
        std::string text;
        Done done;
    };

    void run();
    Result<void, platform::IoError> write_unless_closed(std::string_view text);
    void signal_closed();

    std::mutex m_;
    std::condition_variable cv_;
    int fd_;
    std::deque<Line> queue_;
    bool closed_ = false;
    bool signalled_ = false;
    platform::Pipe wake_;
    std::thread writer_;
};

}  // namespace zyq::mcp
