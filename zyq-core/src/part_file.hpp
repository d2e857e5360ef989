#pragma once
// The part file of a download: one descriptor written with positional writes, so that many
// transfers can write their own ranges at once without a shared file position.
#include "zyq/common/result.hpp"
#include "zyq/core/types.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/platform/io_error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>

namespace zyq::core {

class PartFile {
public:
    enum class Mode {
        Truncate,  // create, or cut an existing file to length 0 (the single stream)
        Keep,      // create, or keep the bytes already there (the segmented path)
    };
    // Opens `path` for writing. The last component is never followed when it is a symbolic link.
    static Result<PartFile, platform::IoError> open(const std::filesystem::path& path, Mode mode);

    PartFile(PartFile&&) noexcept = default;
    PartFile& operator=(PartFile&&) noexcept = default;

    // Grows or cuts the file to `length` bytes.
    Result<void, platform::IoError> set_len(std::uint64_t length) const;
    // Allocates the blocks of the first `length` bytes and keeps the bytes already there. Writes
    // into allocated blocks are much cheaper than writes that must allocate, and a disk that is
    // too small is found before any transfer. A file system that cannot allocate ahead is left as
    // it is. No space is InsufficientDiskSpace, another failure an I/O error.
    Result<void, DownloadError> reserve(std::uint64_t length) const;
    // Writes all of `data` at `offset`; safe to call from several threads for disjoint ranges.
    // No lock of ours: the kernel serialises writes to one file, and for writes of a few hundred
    // KiB its short spin hands the file over sooner than a sleep on a lock and the wake-up would.
    Result<void, platform::IoError> write_at(std::uint64_t offset, std::span<const char> data) const;
    // Another descriptor of this open file. While it is held the file cannot be freed, so its
    // device and inode still name it alone.
    Result<PartFile, platform::IoError> duplicate() const;
    // Succeeds when `path` (its last component not followed) still names this file: same device
    // and inode. Another file put there fails with a text that says so.
    Result<void, platform::IoError> check_still_at(const std::filesystem::path& path) const;

private:
    explicit PartFile(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    platform::UniqueFd fd_;
};

}  // namespace zyq::core
