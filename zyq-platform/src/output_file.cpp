#include "zyq/platform/output_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "zyq/common/text.hpp"

namespace zyq::platform {

namespace {

IoError not_regular(const std::filesystem::path& path, mode_t mode) {
    if (S_ISDIR(mode)) return IoError::from_errno(EISDIR).at(path);
    return IoError::custom(text::from_utf8_lossy(path.native()) + " is not a regular file");
}

// Opens with O_NOFOLLOW and O_NONBLOCK (a FIFO without a reader would block an open for
// writing, and one without a writer a read), then insists on a regular file.
Result<UniqueFd, IoError> open_regular(const std::filesystem::path& path, int flags, mode_t mode,
                                       struct stat* opened = nullptr) {
    auto fd = open_fd(path, flags | O_NOFOLLOW | O_NONBLOCK, mode);
    if (!fd) {
        // ENXIO: a FIFO without a reader. The stat below names it properly.
        struct stat st {};
        if (fd.error().code() == ENXIO && ::lstat(path.c_str(), &st) == 0) return make_err(not_regular(path, st.st_mode));
        return make_err(std::move(fd).error().at(path));
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return make_err(IoError::last().at(path));
    if (!S_ISREG(st.st_mode)) return make_err(not_regular(path, st.st_mode));
    if (opened != nullptr) *opened = st;
    // F_SETFL takes only the status flags among these: the access mode and O_CREAT/O_TRUNC/
    // O_NOFOLLOW are left as they are.
    if (::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return make_err(IoError::last().at(path));
    return fd;
}

}  // namespace

Result<void, IoError> refuse_non_regular(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return make_err(IoError::last().at(path));
    }
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return {};
    return make_err(not_regular(path, st.st_mode));
}

Result<UniqueFd, IoError> open_output_file(const std::filesystem::path& path, int flags, mode_t mode,
                                           struct stat* opened) {
    // Checked before the open too, so that O_TRUNC never reaches a device.
    if (auto ok = refuse_non_regular(path); !ok) return make_err(std::move(ok).error());
    const int access = (flags & O_ACCMODE) == O_RDWR ? O_RDWR : O_WRONLY;
    return open_regular(path, access | O_CREAT | (flags & ~O_ACCMODE), mode, opened);
}

Result<std::string, IoError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto fd = open_regular(path, O_RDONLY, 0);
    if (!fd) return make_err(std::move(fd).error());
    auto bytes = read_to_end(fd->get(), max_bytes);
    if (!bytes) return make_err(std::move(bytes).error().at(path));
    return bytes;
}

}  // namespace zyq::platform
