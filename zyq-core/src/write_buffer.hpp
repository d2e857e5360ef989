#pragma once
// Received bytes on their way to the part file. A transfer appends what it receives and the
// buffer goes to the file in one positional write once it holds `capacity` bytes: the system
// takes writes to one file in turn, so many small writes from several connections would make
// every receiver wait on the others. Bytes never wait long: a slow transfer writes what it has
// every `kMaxWait`, so progress and the resume state keep moving. Only bytes that reached the
// file are reported as written.
#include "zyq/common/result.hpp"
#include "zyq/core/part_file.hpp"
#include "zyq/platform/io_error.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace zyq::core {

class WriteBuffer {
public:
    static constexpr std::size_t kCapacity = 1 << 20;
    static constexpr std::chrono::milliseconds kMaxWait{100};

    // The next byte appended belongs at `offset` of the file; the buffer never grows past
    // `capacity` bytes.
    WriteBuffer(const PartFile& part, std::uint64_t offset, std::size_t capacity)
        : part_(part), offset_(offset), capacity_(capacity) {}

    // Appends `data`. Returns how many bytes reached the file with this call (0 while they only
    // wait in the buffer).
    Result<std::uint64_t, platform::IoError> append(std::span<const char> data);
    // Writes whatever waits. Returns how many bytes that was.
    Result<std::uint64_t, platform::IoError> flush();
    // Bytes received but not yet in the file.
    std::uint64_t pending() const { return bytes_.size(); }

private:
    const PartFile& part_;
    std::uint64_t offset_;  // file offset of bytes_[0]
    std::size_t capacity_;
    std::vector<char> bytes_;
    std::chrono::steady_clock::time_point since_;  // when the oldest waiting byte arrived
};

}  // namespace zyq::core
