/*
 * Implements the descriptor layer over POSIX calls: each open and pipe gets O_CLOEXEC, and each
 * read, write, pread and pwrite is retried on EINTR. The exact-size transfers share one loop,
 * move_all, which advances a byte count through a step callback and turns a step that moves
 * nothing into the error the caller picked (unexpected end for reads, write-zero for writes).
 * Whole-file reads take 64 KiB pieces through read_some and check the cap before appending. The
 * identity helpers compare device and inode, so a removal acts only on the file expected.
 */
#include "zyq/platform/fd.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zyq::platform {

void UniqueFd::reset(int fd) noexcept {
    // Comparing with `fd` keeps reset(get()) from closing the descriptor it then keeps: holding 5,
    // reset(5) only reassigns.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

Result<void, IoError> UniqueFd::close() {
    // Released first, so the object is empty whether or not close fails, and a second close()
    // returns success at once.
    const int fd = release();
    if (fd < 0) return {};
    // Linux frees the descriptor even when close fails, EINTR included: never retry.
    if (::close(fd) != 0 && errno != EINTR) return make_err(IoError::last());
    return {};
}

Result<UniqueFd, IoError> open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
    return open_fd_at(AT_FDCWD, path, flags, mode);
}

Result<UniqueFd, IoError> open_fd_at(int dir, const std::filesystem::path& path, int flags, mode_t mode) {
    int fd;
    // From open_fd the folder is AT_FDCWD, so a relative path is taken from the working directory;
    // O_CLOEXEC is added to whatever flags the caller passed.
    do fd = ::openat(dir, path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return make_err(IoError::last());
    return UniqueFd(fd);
}

Result<Pipe, IoError> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return make_err(IoError::last());
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<std::size_t, IoError> read_some(int fd, void* buf, std::size_t len) {
    for (;;) {
        const ssize_t n = ::read(fd, buf, len);
        // Zero passes through as the end of input; errno is looked at only for a negative result.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return make_err(IoError::last());
    }
}

namespace {

// Runs `step(done)` (one read or write of the bytes after the first `done`) until all `len`
// bytes have moved; EINTR retries, a step that moves nothing fails with `on_zero`.
template <class Step>
Result<void, IoError> move_all(std::size_t len, Step step, IoError (*on_zero)()) {
    std::size_t done = 0;
    while (done < len) {
        // The step receives the count already moved and must advance the buffer and shrink the
        // length by it: with len 10 and 4 moved, the next step asks for 6 bytes starting at byte
        // 4.
        const ssize_t n = step(done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_err(IoError::last());
        }
        // For a read this is an end of input before `len` bytes; for a write, a zero count would
        // otherwise loop forever.
        if (n == 0) return make_err(on_zero());
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// The file position for the next positional step: offset 100 with 30 bytes done gives 130.
off_t at(std::uint64_t offset, std::size_t done) { return static_cast<off_t>(offset + done); }

}  // namespace

Result<void, IoError> read_exact(int fd, void* buf, std::size_t len) {
    auto* p = static_cast<char*>(buf);
    return move_all(len, [&](std::size_t done) { return ::read(fd, p + done, len - done); },
                    &IoError::unexpected_eof);
}

Result<void, IoError> pread_exact(int fd, void* buf, std::size_t len, std::uint64_t offset) {
    auto* p = static_cast<char*>(buf);
    return move_all(len, [&](std::size_t done) { return ::pread(fd, p + done, len - done, at(offset, done)); },
                    &IoError::unexpected_eof);
}

Result<std::size_t, IoError> pread_some(int fd, void* buf, std::size_t len, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, buf, len, at(offset, 0));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return make_err(IoError::last());
    }
}

Result<void, IoError> write_all(int fd, const void* data, std::size_t len) {
    const auto* p = static_cast<const char*>(data);
    return move_all(len, [&](std::size_t done) { return ::write(fd, p + done, len - done); },
                    &IoError::write_zero);
}

Result<void, IoError> pwrite_all(int fd, const void* data, std::size_t len, std::uint64_t offset) {
    const auto* p = static_cast<const char*>(data);
    return move_all(len, [&](std::size_t done) { return ::pwrite(fd, p + done, len - done, at(offset, done)); },
                    &IoError::write_zero);
}

Result<std::string, IoError> read_to_end(int fd, std::size_t max_bytes) {
    std::string data;
    char buf[65536];
    for (;;) {
        auto n = read_some(fd, buf, sizeof buf);
        if (!n) return make_err(std::move(n).error());
        if (*n == 0) return data;
        // Written as a subtraction so that no sum overflows with the default cap; data.size()
        // never exceeds max_bytes here, so the difference cannot wrap. With a cap of 100, 90 bytes
        // held and 20 read, 20 > 10 refuses without appending.
        if (*n > max_bytes - data.size())
            return make_err(IoError::custom(IoErrorKind::FileTooLarge,
                                            fmt::format("file is larger than {} bytes", max_bytes)));
        data.append(buf, *n);
    }
}

Result<std::string, IoError> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto fd = open_fd(path, O_RDONLY);
    if (!fd) return make_err(std::move(fd).error());
    // The UniqueFd closes the file when this returns, its close result unseen.
    return read_to_end(fd->get(), max_bytes);
}

Result<FileId, IoError> file_id(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return make_err(IoError::last());
    return FileId{st.st_dev, st.st_ino};
}

Result<std::optional<FileId>, IoError> file_id_at(int dir, const std::filesystem::path& name) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Nothing at the name is a success holding none, not an error.
        if (errno == ENOENT) return std::optional<FileId>{};
        return make_err(IoError::last());
    }
    return std::optional<FileId>(FileId{st.st_dev, st.st_ino});
}

Result<void, IoError> link_fd_at(int fd, int dir, const std::filesystem::path& name) {
    // AT_EMPTY_PATH would link the descriptor itself, but needs CAP_DAC_READ_SEARCH; the
    // descriptor's entry in /proc, followed, is the same file for any process.
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    // AT_SYMLINK_FOLLOW makes linkat link the file the /proc entry leads to rather than the entry
    // itself.
    if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return make_err(IoError::last());
    return {};
}

Result<bool, IoError> unlink_if_same(int dir, const std::filesystem::path& name, FileId id) {
    auto there = file_id_at(dir, name);
    if (!there) return make_err(std::move(there).error());
    // An empty result also differs from `id`, so nothing there gives false without any removal.
    if (*there != id) return false;
    if (::unlinkat(dir, name.c_str(), 0) != 0) {
        // The name vanished between the look and the removal: reported as not removed.
        if (errno == ENOENT) return false;
        return make_err(IoError::last());
    }
    return true;
}

void raise_open_file_limit() noexcept {
    rlimit limit{};
    // Already at the hard limit there is nothing to raise; setrlimit's result is dropped, so a
    // refusal leaves the limit as it was.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace zyq::platform
