#pragma once
// The framing of the standard-I/O service: lines in, whole lines out.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "zyq/common/result.hpp"
#include "zyq/mcp/protocol.hpp"
#include "zyq/platform/io_error.hpp"

namespace zyq::mcp {

// Reads lines from a file descriptor through an 8192-byte buffer. A line longer than
// `max_length` (its line feed included) is dropped whole, up to and including its line feed.
// A read error counts as the end of input.
class LineReader {
public:
    explicit LineReader(int fd, std::size_t max_length = MAX_LINE_LENGTH) : fd_(fd), max_length_(max_length) {}

    // The next line without its line feed and one carriage return before it; nothing at the
    // end of input. A last line without a line feed still counts.
    std::optional<std::string> next_line();

private:
    bool fill();

    int fd_;
    std::size_t max_length_;
    char buf_[8192];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool eof_ = false;
};

// The one writer of standard output: each message is one compact JSON line, written whole
// before the next one starts.
class Output {
public:
    explicit Output(int fd) : fd_(fd) {}

    // Writes `message` and a line feed. Once closed, writes nothing and succeeds.
    Result<void, platform::IoError> write(const Json& message);
    void close();

private:
    std::mutex m_;
    int fd_;
    bool closed_ = false;
};

}  // namespace zyq::mcp
