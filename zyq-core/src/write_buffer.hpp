#pragma once
// Collects the small pieces a transfer delivers (the HTTP layer hands over at most 16 KiB at a
// time) so that they reach the part file in large positional writes: many writers of one file
// spend far less time in the kernel on a few large writes than on many small ones.
#include "part_file.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zyq::core {

// What one transfer holds before writing. Larger buffers measured slower: the bytes no longer
// stay in the processor's cache between the copy in and the copy out.
inline constexpr std::size_t kWriteBufferSize = 256 * 1024;
// How long a byte may wait in memory: on a slow connection the buffer would take long to fill,
// and the bytes count as downloaded (progress, the state file) only once they are in the file.
inline constexpr std::chrono::milliseconds kWriteBufferMaxAge{200};

class WriteBuffer {
public:
    explicit WriteBuffer(std::size_t capacity = kWriteBufferSize)
        : data_(new char[capacity == 0 ? 1 : capacity]), capacity_(capacity == 0 ? 1 : capacity) {}
    // A buffer of `capacity` bytes whose memory comes later, through adopt().
    static WriteBuffer without_memory(std::size_t capacity) { return WriteBuffer(nullptr, capacity); }

    bool has_memory() const { return data_ != nullptr; }
    // Takes `data` (at least `capacity` bytes) as the memory of an empty buffer.
    void adopt(std::unique_ptr<char[]> data) { data_ = std::move(data); }
    // Hands the memory out with the bytes held (size() of them); the buffer is empty and has no
    // memory afterwards.
    std::unique_ptr<char[]> release() {
        size_ = 0;
        return std::move(data_);
    }

    // Copies as much of `data` as there is room for and returns how much that was. Needs memory.
    std::size_t take(std::span<const char> data);
    // Full, or holding bytes that have waited kWriteBufferMaxAge or longer.
    bool due() const {
        return full() || (size_ != 0 && std::chrono::steady_clock::now() - first_taken_ >= kWriteBufferMaxAge);
    }
    // Writes the bytes held to `part` at `offset` and returns how many they were. The buffer is
    // empty afterwards whatever the outcome: bytes that failed to be written are dropped.
    Result<std::size_t, platform::IoError> write_to(const PartFile& part, std::uint64_t offset);

    std::size_t size() const { return size_; }
    std::size_t room() const { return capacity_ - size_; }
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == capacity_; }

private:
    WriteBuffer(std::nullptr_t, std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    std::unique_ptr<char[]> data_;
    std::size_t capacity_;
    std::size_t size_ = 0;
    std::chrono::steady_clock::time_point first_taken_;  // when the oldest byte held arrived
};

}  // namespace zyq::core
