#include "zyq/mcp/line_io.hpp"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "zyq/platform/fd.hpp"

namespace zyq::mcp {

bool LineReader::fill() {
    if (eof_) return false;
    if (stop_fd_ >= 0) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        while (::poll(p, 2, -1) < 0 && errno == EINTR) {
        }
        if (p[1].revents != 0) {
            eof_ = true;
            return false;
        }
    }
    auto n = platform::read_some(fd_, buf_, sizeof buf_);
    if (!n.ok() || *n == 0) {  // a read error counts as the end of input
        eof_ = true;
        return false;
    }
    pos_ = 0;
    len_ = *n;
    return true;
}

std::optional<std::string> LineReader::next_line() {
    std::string line;
    bool dropping = false;  // inside a line that has grown past the limit
    for (;;) {
        if (pos_ == len_ && !fill()) {
            if (dropping || line.empty()) return std::nullopt;
            if (line.back() == '\r') line.pop_back();
            return line;
        }
        const char* start = buf_ + pos_;
        const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
        const std::size_t chunk = nl ? static_cast<std::size_t>(nl - start) : len_ - pos_;
        if (!dropping) {
            // The line feed still to come counts against the limit too.
            if (line.size() + chunk + 1 > max_length_) {
                dropping = true;
                std::string().swap(line);
            } else {
                line.append(start, chunk);
            }
        }
        pos_ += chunk;
        if (nl == nullptr) continue;
        ++pos_;
        if (dropping) {
            dropping = false;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
}

bool LineReader::wait_unread(int wake_fd, int timeout_ms, bool watch_input) {
    // Asked for nothing but the hang-up: data waiting to be read does not end the wait.
    pollfd p[3] = {{watch_input ? fd_ : -1, POLLRDHUP, 0}, {wake_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 3, timeout_ms) <= 0) return false;
    return (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Output::Output(int fd) : fd_(fd) {
    // Without the pipe, a write simply blocks as long as the client does not read.
    if (auto pipe = platform::make_pipe()) wake_ = std::move(*pipe);
    writer_ = std::thread([this] { run(); });
}

Output::~Output() { stop(); }

std::string Output::line_of(const Json& message) {
    std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    text += '\n';
    return text;
}

void Output::post(std::string line, Done done) {
    {
        std::lock_guard lock(m_);
        if (!closed_) {
            queue_.push_back({std::move(line), std::move(done)});
            cv_.notify_one();
            return;
        }
    }
    if (done) done(std::nullopt);
}

void Output::run() {
    for (;;) {
        std::deque<Line> lines;
        {
            std::unique_lock lock(m_);
            cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
            if (queue_.empty()) return;  // closed, and nothing left to drop
            lines.swap(queue_);
        }
        for (auto& line : lines) {
            std::optional<platform::IoError> failure;
            if (!is_closed()) {
                if (auto written = write_unless_closed(line.text); !written.ok()) {
                    failure = written.error();
                    close();
                }
            }
            // Given back before it counts as gone, not with the rest of the batch.
            std::string().swap(line.text);
            if (line.done) line.done(failure);
        }
    }
}

Result<void, platform::IoError> Output::write_unless_closed(std::string_view text) {
    const int wake = wake_.read.get();
    while (!text.empty()) {
        if (wake >= 0) {
            pollfd p[2] = {{fd_, POLLOUT, 0}, {wake, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return make_err(platform::IoError::last());
            }
            if (p[1].revents != 0) return {};  // closed: the rest is dropped
        }
        // Room was reported: a write of at most PIPE_BUF bytes then goes through at once.
        const auto chunk = text.substr(0, PIPE_BUF);
        if (auto w = platform::write_all(fd_, chunk); !w.ok()) return w;
        text.remove_prefix(chunk.size());
    }
    return {};
}

void Output::close() {
    {
        std::lock_guard lock(m_);
        closed_ = true;
    }
    cv_.notify_all();
    signal_closed();
}

void Output::stop() {
    close();
    if (writer_.joinable()) writer_.join();
}

bool Output::is_closed() {
    std::lock_guard lock(m_);
    return closed_;
}

void Output::signal_closed() {
    {
        std::lock_guard lock(m_);
        if (signalled_ || !wake_.write) return;
        signalled_ = true;
    }
    // The byte is never read: the pipe stays readable for every later poll.
    (void)platform::write_all(wake_.write.get(), "x");
}

}  // namespace zyq::mcp
