#include "part_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zyq/common/text.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/platform/output_file.hpp"
#include "zyq/platform/volumes.hpp"

namespace zyq::core {

using platform::IoError;

Result<PartFile, IoError> PartFile::open(const std::filesystem::path& path, Mode mode) {
    // Never through a link, and never into a FIFO or device that stands at the path.
    auto fd = platform::open_output_file(path, mode == Mode::Truncate ? O_TRUNC : 0, 0666);
    if (!fd) return make_err(std::move(fd).error());
    return PartFile(std::move(*fd));
}

Result<void, IoError> PartFile::set_len(std::uint64_t length) const {
    if (length > static_cast<std::uint64_t>(INT64_MAX)) return make_err(IoError::from_errno(EFBIG));
    while (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) return make_err(IoError::last());
    }
    return {};
}

namespace {

std::uint64_t allocated_bytes(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_blocks < 0) return 0;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

}  // namespace

Result<void, DownloadError> PartFile::reserve(std::uint64_t length) const {
    if (length == 0) return {};
    if (length > static_cast<std::uint64_t>(INT64_MAX)) return make_err(DownloadError::io(IoError::from_errno(EFBIG)));
    const std::uint64_t before = allocated_bytes(fd_.get());
    // Mode 0 never changes bytes that are there; posix_fallocate is not used because where the
    // file system cannot allocate ahead, the C library emulates it by writing every block.
    while (::fallocate(fd_.get(), 0, 0, static_cast<off_t>(length)) != 0) {
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EOPNOTSUPP || e == ENOSYS) return {};
        if (e != ENOSPC) return make_err(DownloadError::io(IoError::from_errno(e)));
        // A failed call may keep the blocks it got: they count as free for the figures.
        const std::uint64_t after = allocated_bytes(fd_.get());
        const std::uint64_t gained = after > before ? after - before : 0;
        const std::uint64_t required = length > before ? length - before : 0;
        return make_err(DownloadError::insufficient_disk_space(required, platform::free_bytes(fd_.get()) + gained));
    }
    return {};
}

Result<void, IoError> PartFile::write_at(std::uint64_t offset, std::span<const char> data) const {
    if (offset > static_cast<std::uint64_t>(INT64_MAX) || data.size() > static_cast<std::uint64_t>(INT64_MAX) - offset)
        return make_err(IoError::from_errno(EFBIG));
    return platform::pwrite_all(fd_.get(), data.data(), data.size(), offset);
}

Result<PartFile, IoError> PartFile::duplicate() const {
    const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return make_err(IoError::last());
    return PartFile(platform::UniqueFd(fd));
}

Result<void, IoError> PartFile::check_still_at(const std::filesystem::path& path) const {
    struct stat written{};
    struct stat named{};
    if (::fstat(fd_.get(), &written) != 0) return make_err(IoError::last());
    if (::lstat(path.c_str(), &named) != 0) return make_err(IoError::last());
    if (written.st_dev == named.st_dev && written.st_ino == named.st_ino) return {};
    return make_err(IoError::custom("the part file " + text::from_utf8_lossy(path.native()) +
                                    " was replaced by another file"));
}

}  // namespace zyq::core
