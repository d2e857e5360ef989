#include "zyq/mcp/line_io.hpp"

#include <cstring>

#include "zyq/platform/fd.hpp"

namespace zyq::mcp {

bool LineReader::fill() {
    if (eof_) return false;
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

Result<void, platform::IoError> Output::write(const Json& message) {
    std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    text += '\n';
    std::lock_guard lock(m_);
    if (closed_) return {};
    return platform::write_all(fd_, text);
}

void Output::close() {
    std::lock_guard lock(m_);
    closed_ = true;
}

}  // namespace zyq::mcp
