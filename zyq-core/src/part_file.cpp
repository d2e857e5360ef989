#include "part_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "zyq/platform/fd.hpp"
#include "zyq/platform/output_file.hpp"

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

Result<void, IoError> PartFile::write_at(std::uint64_t offset, std::span<const char> data) const {
    if (offset > static_cast<std::uint64_t>(INT64_MAX) || data.size() > static_cast<std::uint64_t>(INT64_MAX) - offset)
        return make_err(IoError::from_errno(EFBIG));
    std::lock_guard lk(*lock_);
    return platform::pwrite_all(fd_.get(), data.data(), data.size(), offset);
}

}  // namespace zyq::core
