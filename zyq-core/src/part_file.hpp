#pragma once
// The part file of a download: one descriptor written with positional writes, each range at its
// own offset with no shared file position. One writer at a time: the single stream's thread, or
// the segmented download's PartWriter, which serialises its receivers' writes.
#include "zyq/common/result.hpp"
#include "zyq/core/types.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/platform/io_error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <sys/stat.h>

namespace zyq::core {

class PartFile {
public:
    enum class Mode {
        Keep,  // create, or keep the bytes already there
    };
    // Opens `path` for writing, and reading (the checksum is computed through the descriptor that
    // wrote the file). The last component is never followed when it is a symbolic link.
    static Result<PartFile, platform::IoError> open(const std::filesystem::path& path, Mode mode);
    // Opens the part file at `path` as open() does, nothing cut, and takes it for this run alone:
    // an exclusive lock on the open file, held by every descriptor of it (duplicate()) until the
    // last is closed, and gone with a process that is killed. A file that another run holds
    // fails with IoErrorKind::WouldBlock (no OS code), untouched. The file locked must still be
    // the one at `path` (the run that held it may have placed it meanwhile): else `path` is
    // opened again. Once held, the names that a placement killed halfway left to this file
    // beside it are removed, and a part name that still names the file placed at `target` (a run
    // killed between the rename and the removal of the part name) is removed and a new part file
    // made: the placed file is never written again.
    static Result<PartFile, platform::IoError> claim(const std::filesystem::path& path,
                                                     const std::filesystem::path& target);
    // The file's status as fstat gives it (its size, inode number and link count).
    Result<struct stat, platform::IoError> status() const;

    PartFile(PartFile&&) noexcept = default;
    PartFile& operator=(PartFile&&) noexcept = default;

    // Grows or cuts the file to `length` bytes.
    Result<void, platform::IoError> set_len(std::uint64_t length) const;
    // Allocates the blocks of the first `length` bytes and keeps the bytes already there. Writes
    // into allocated blocks are much cheaper than writes that must allocate, and a disk that is
    // too small is found before any transfer. A file system that cannot allocate ahead is left as
    // it is. No space is InsufficientDiskSpace, another failure an I/O error.
    Result<void, DownloadError> reserve(std::uint64_t length) const;
    // Writes all of `data` at `offset`. Takes no lock: its callers write one at a time.
    Result<void, platform::IoError> write_at(std::uint64_t offset, std::span<const char> data) const;
    // Another descriptor of this open file. While it is held the file cannot be freed, so its
    // device and inode still name it alone.
    Result<PartFile, platform::IoError> duplicate() const;
    // Succeeds when `path` (its last component not followed) still names this file: same device
    // and inode. Another file put there fails with a text that says so.
    Result<void, platform::IoError> check_still_at(const std::filesystem::path& path) const;
    // Computes the digest of this file, from its first byte, and compares it with `expected`.
    Result<void, ChecksumError> verify_checksum(std::string_view expected, ChecksumAlgorithm algorithm) const;
    // Renames this very file, found at `part_path`, onto `target`, replacing what stands there in
    // one step. It must pass check_still_at(part_path) first, and fails the same way if not.
    // Whatever another process puts at the part path from then on, only this file can reach the
    // target: it gets a fresh name beside the part file through its descriptor, that name is
    // renamed onto the target, and the part name is removed only while it still names this
    // file. Where the file cannot be linked (no /proc, no hard links on the file system), the part
    // name itself is moved to the fresh name and renamed on only if it proves to be this file.
    // The part name is removed by moving it to a fresh name too: what was moved goes only when
    // it is this file, and another's is put back. No fresh name of this file is left behind on a
    // failure.
    Result<void, platform::IoError> place(const std::filesystem::path& part_path,
                                          const std::filesystem::path& target) const;

private:
    explicit PartFile(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    // Removes every name beside `part_path` of the form a placement gives this file on its way
    // to the target (the part name with its last four bytes in letters and digits) that is this
    // very file: the second name of a run killed between giving it and the rename.
    void remove_fresh_names(const std::filesystem::path& part_path) const;
    // True when `target` names this very file.
    bool placed_at(const std::filesystem::path& target) const;
    platform::UniqueFd fd_;
};

// Test seams of PartFile::place; empty and false outside tests. `before_placing` runs after the
// check, right before the file gets its fresh name, so that a test can act on the part path
// there; `before_removing` runs once the file is at the target, right before the part name is
// removed; `without_links` acts as if the file system had no hard links.
struct PlacementSeams {
    std::function<void()> before_placing;
    std::function<void()> before_removing;
    bool without_links = false;
};
void set_placement_seams(PlacementSeams seams);

}  // namespace zyq::core
