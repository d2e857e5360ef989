#include "zyq/core/part_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zyq::core {

using platform::IoError;

Result<PartFile, IoError> PartFile::open(const std::filesystem::path& path, Mode mode) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    if (mode == Mode::Truncate) flags |= O_TRUNC;
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return make_err(IoError::last());
    return PartFile(fd);
}

PartFile& PartFile::operator=(PartFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        lock_ = std::move(o.lock_);
        o.fd_ = -1;
    }
    return *this;
}

PartFile::~PartFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void, IoError> PartFile::set_len(std::uint64_t length) const {
    if (length > static_cast<std::uint64_t>(INT64_MAX)) return make_err(IoError::from_errno(EFBIG));
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) return make_err(IoError::last());
    }
    return {};
}

Result<void, IoError> PartFile::write_at(std::uint64_t offset, std::span<const char> data) const {
    const char* p = data.data();
    std::size_t left = data.size();
    std::lock_guard lk(*lock_);
    while (left > 0) {
        if (offset > static_cast<std::uint64_t>(INT64_MAX)) return make_err(IoError::from_errno(EFBIG));
        const ssize_t n = ::pwrite(fd_, p, left, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_err(IoError::last());
        }
        if (n == 0) return make_err(IoError::custom("failed to write whole buffer"));
        p += n;
        left -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace zyq::core
