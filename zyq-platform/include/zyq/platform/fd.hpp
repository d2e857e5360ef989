#pragma once
// The one file-descriptor layer: an owning descriptor, whole reads and writes that survive
// signals and short counts, and a size-capped whole-file reader.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "zyq/common/result.hpp"
#include "zyq/platform/io_error.hpp"

namespace zyq::platform {

// Owns one descriptor and closes it when destroyed. Move-only.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives up ownership without closing.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (ignoring close's result) and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now and reports close's own error: for a file just written, the last chance to
    // hear of a failed write.
    Result<void, IoError> close();

private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC added, retried on EINTR.
Result<UniqueFd, IoError> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0);
// The same with openat(2): a relative `path` is taken inside the open folder `dir`.
Result<UniqueFd, IoError> open_fd_at(int dir, const std::filesystem::path& path, int flags, mode_t mode = 0);
// pipe2(2) with O_CLOEXEC: {read end, write end}.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
Result<Pipe, IoError> make_pipe();

// One read(2), retried on EINTR: the number of bytes read, 0 at the end of the input.
Result<std::size_t, IoError> read_some(int fd, void* buf, std::size_t len);
// Reads exactly `len` bytes, continuing after short reads; an end of input first is
// IoErrorKind::UnexpectedEof ("failed to fill whole buffer").
Result<void, IoError> read_exact(int fd, void* buf, std::size_t len);
// The same at a file offset (pread), which leaves the descriptor's position alone.
Result<void, IoError> pread_exact(int fd, void* buf, std::size_t len, std::uint64_t offset);
// One pread(2), retried on EINTR: the number of bytes read, 0 at or past the end of the file.
Result<std::size_t, IoError> pread_some(int fd, void* buf, std::size_t len, std::uint64_t offset);

// Writes every byte, continuing after short writes and EINTR; a write that takes nothing is
// IoErrorKind::WriteZero.
Result<void, IoError> write_all(int fd, const void* data, std::size_t len);
inline Result<void, IoError> write_all(int fd, std::string_view bytes) {
    return write_all(fd, bytes.data(), bytes.size());
}
// The same at a file offset (pwrite), so writers of one file share no position.
Result<void, IoError> pwrite_all(int fd, const void* data, std::size_t len, std::uint64_t offset);

// A file's identity: its device and inode, which no other file shares while it exists.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};
// The identity of the open file `fd`.
Result<FileId, IoError> file_id(int fd);
// The identity of what `name` names inside the open folder `dir` (a symbolic link itself, never
// what it points at); none when nothing stands there.
Result<std::optional<FileId>, IoError> file_id_at(int dir, const std::filesystem::path& name);
// Gives the open file `fd` one more name, `name` inside the open folder `dir`, never replacing
// what stands there (EEXIST). It goes through /proc/self/fd, so it fails where /proc is not
// mounted (ENOENT), where the file system has no hard links (EPERM), and for a file that has no
// name left (ENOENT).
Result<void, IoError> link_fd_at(int fd, int dir, const std::filesystem::path& name);
// Removes `name` inside `dir` only while it names `id`: true when it did, false when nothing or
// another file stands there. A name swapped between the look and the removal can still go:
// Linux has no removal that checks the inode.
Result<bool, IoError> unlink_if_same(int dir, const std::filesystem::path& name, FileId id);

// Raises this process's soft limit on open descriptors to its hard limit, for servers whose
// every concurrent exchange holds a socket. Best effort: when the system refuses, the limit
// stays as it was.
void raise_open_file_limit() noexcept;

// Reads a whole file to its end (files in /proc report no size, so the size is not trusted).
// A file of more than `max_bytes` is IoErrorKind::FileTooLarge, read no further than that.
Result<std::string, IoError> read_file(const std::filesystem::path& path,
                                       std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
// Reads `fd` to its end, with the same cap.
Result<std::string, IoError> read_to_end(int fd, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace zyq::platform
