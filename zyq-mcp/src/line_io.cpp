#include "zyq/mcp/line_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zyq::mcp {

bool LineReader::fill() {
    if (eof_) return false;
    for (;;) {
        const ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n > 0) {
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        eof_ = true;
        return false;
    }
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

Result<void, platform::IoError> Output::write(const Json& message) {
    std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    text += '\n';
    std::lock_guard lock(m_);
    if (closed_) return {};
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_err(platform::IoError::last());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

void Output::close() {
    std::lock_guard lock(m_);
    closed_ = true;
}

}  // namespace zyq::mcp
