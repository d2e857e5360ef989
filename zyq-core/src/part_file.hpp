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
#include <optional>
#include <span>
#include <string_view>
#include <sys/stat.h>

namespace zyq::core {

// What tells a part file from another file that was given the same inode number after it was
// deleted: the number and, where the file system reports one (ext4, XFS, Btrfs, tmpfs), the
// birth time.
struct PartMarks {
    std::uint64_t inode = 0;
    std::optional<std::uint64_t> birth_ns;  // nanoseconds since the epoch
    bool operator==(const PartMarks&) const = default;
};

class PartFile {
public:
    // Opens `path` for writing, and reading (the checksum is computed through the descriptor that
    // wrote the file), created when missing and nothing cut, without a lock. The last component
    // is never followed when it is a symbolic link.
    static Result<PartFile, platform::IoError> open(const std::filesystem::path& path);
    // Opens the part file at `path` as open() does, nothing cut, and takes it for this run alone:
    // an exclusive lock on the open file, held by every descriptor of it (duplicate()) until the
    // last is closed, and gone with a process that is killed. A file that another run holds
    // fails with IoErrorKind::WouldBlock (no OS code), untouched; so does a copy of ours beside
    // it that another run holds (a run placing its file). A file system that refuses locks
    // altogether does not stop the claim: the file is taken without one (lock_refused()).
    // The file locked must still be the one at `path` (the run that held it may have placed it
    // meanwhile): else `path` is opened again.
    // Once held, what a placement killed or failed halfway left beside it is settled. Only names
    // this code makes are looked at (see place()), and only those whose file is the one the
    // name was made for: a second name of the part file or of the file at `target` is removed;
    // a copy under such a name alone (a finished download that never reached the target)
    // becomes the part file again, the empty one claimed here removed, or a non-empty one put
    // under the copy's name, where nothing removes it. A part file that still has another name
    // after that (the placed file, or the target moved elsewhere) is never written: its part
    // name is removed and a new part file made.
    static Result<PartFile, platform::IoError> claim(const std::filesystem::path& path,
                                                     const std::filesystem::path& target);
    // The file's status as fstat gives it (its size, inode number and link count).
    Result<struct stat, platform::IoError> status() const;
    // The file's marks, to be recorded with what is written into it.
    Result<PartMarks, platform::IoError> marks() const;
    // Whether the claim that returned this file (or the one it was duplicated from) created it.
    bool created() const { return created_; }
    // Why the file system refused the lock, when the file is held without one: another run of
    // the same output would not be stopped.
    const std::optional<platform::IoError>& lock_refused() const { return lock_refused_; }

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
    // Removes the name `part_path` only while it names this file, as place() removes the part
    // name: a file another process puts there stays.
    void remove_name(const std::filesystem::path& part_path) const;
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
    // it is this file, and another's is put back.
    // A fresh name is the part name with its last five bytes replaced by "~" and four letters or
    // digits computed from the file's marks, as long as the part name: claim() can tell the names
    // it made from any other. Should the rename onto the target fail, the file stays under the
    // part name, or, when another file has taken that, under its fresh name, which the error
    // names; no other fresh name of it is left behind.
    Result<void, platform::IoError> place(const std::filesystem::path& part_path,
                                          const std::filesystem::path& target) const;

private:
    explicit PartFile(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    platform::UniqueFd fd_;
    bool created_ = false;
    std::optional<platform::IoError> lock_refused_;
};

// Where a test can act inside the placement: after the check, before the file gets its fresh
// name (BeforePlacing); once it has it, linked beside the part name (Linked) or the part name
// moved to it (Moved, where no link can be made); once it is at the target, before the part
// name is removed (AtTarget); and once the part name, moved aside, has proved to be the file,
// right before that name is removed (PartNameChecked).
enum class PlacementStep { BeforePlacing, Linked, Moved, AtTarget, PartNameChecked };

// Test seams of PartFile; empty and false outside tests. `at` runs at each step of a placement;
// `without_links` acts as if the file system had no hard links; `lock`, when set, stands in for
// the lock call (0 or an errno); `marks` may change the marks read from a file.
struct PartFileSeams {
    std::function<void(PlacementStep)> at;
    bool without_links = false;
    std::function<int(int fd)> lock;
    std::function<void(PartMarks&)> marks;
};
void set_part_file_seams(PartFileSeams seams);

}  // namespace zyq::core
