/*
 * Copies delivered pieces into the buffer, stamps the arrival of the oldest held byte for due(),
 * and flushes the held bytes with one positional write.
 */
#include "write_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace zyq::core {

std::size_t WriteBuffer::take(std::span<const char> data) {
    const std::size_t n = std::min(data.size(), capacity_ - size_);
    // Only the first bytes taken into an empty buffer set first_taken_, so the age in due() counts
    // from the oldest byte held.
    if (size_ == 0 && n != 0) first_taken_ = std::chrono::steady_clock::now();
    if (n != 0) std::memcpy(data_.get() + size_, data.data(), n);
    size_ += n;
    return n;
}

Result<std::size_t, platform::IoError> WriteBuffer::write_to(const PartFile& part, std::uint64_t offset) {
    const std::size_t n = size_;
    size_ = 0;
    if (n == 0) return std::size_t{0};
    if (auto w = part.write_at(offset, std::span<const char>(data_.get(), n)); !w) return make_err(w.error());
    return n;
}

}  // namespace zyq::core
