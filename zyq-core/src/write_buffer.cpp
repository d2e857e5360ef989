#include "write_buffer.hpp"

#include <algorithm>

namespace zyq::core {

Result<std::uint64_t, platform::IoError> WriteBuffer::append(std::span<const char> data) {
    std::uint64_t written = 0;
    while (!data.empty()) {
        if (bytes_.empty() && data.size() >= capacity_) {
            // A delivery as large as the buffer goes straight to the file.
            const auto n = data.size();
            if (auto w = part_.write_at(offset_, data); !w) return make_err(w.error());
            offset_ += n;
            return written + n;
        }
        if (bytes_.capacity() < capacity_) bytes_.reserve(capacity_);
        if (bytes_.empty()) since_ = std::chrono::steady_clock::now();
        const std::size_t n = std::min(data.size(), capacity_ - bytes_.size());
        bytes_.insert(bytes_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
        if (bytes_.size() == capacity_ || std::chrono::steady_clock::now() - since_ >= kMaxWait) {
            auto f = flush();
            if (!f) return make_err(f.error());
            written += *f;
        }
    }
    return written;
}

Result<std::uint64_t, platform::IoError> WriteBuffer::flush() {
    if (bytes_.empty()) return std::uint64_t{0};
    const std::uint64_t n = bytes_.size();
    if (auto w = part_.write_at(offset_, bytes_); !w) return make_err(w.error());
    offset_ += n;
    bytes_.clear();
    return n;
}

}  // namespace zyq::core
