#include "zyq/platform/trusted_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zyq::platform {

Result<OpenFolder, IoError> open_trusted_folder(const std::filesystem::path& path, FolderAccess access,
                                                FolderLink link) {
    // O_PATH opens without reading, so nothing at the path (a FIFO, a device) acts on the open;
    // with O_NOFOLLOW a link is opened as itself and shows as one below.
    auto fd = open_fd(path, O_PATH | (link == FolderLink::Refuse ? O_NOFOLLOW : 0));
    if (!fd) return make_err(std::move(fd).error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return make_err(IoError::last());

    const bool private_folder = access == FolderAccess::Private;
    const mode_t others_may = private_folder ? 077 : 022;
    const char* what = private_folder ? "a private folder of this user" : "a folder that only this user may write to";
    const char* rule = private_folder ? "ours, mode 0700" : "ours, not writable by group or others";
    if (S_ISLNK(st.st_mode))
        return make_err(IoError::custom(IoErrorKind::PermissionDenied,
                                        fmt::format("{} is a symbolic link, not {} ({})", path.string(), what, rule)));
    if (!S_ISDIR(st.st_mode))
        return make_err(IoError::custom(IoErrorKind::NotADirectory, fmt::format("{} is not a folder", path.string())));
    // Anyone else who could write there could put a socket or a manifest of their own in ours.
    if (st.st_uid != ::geteuid() || (st.st_mode & others_may) != 0)
        return make_err(IoError::custom(IoErrorKind::PermissionDenied,
                                        fmt::format("{} is not {} (owner uid {}, mode {:04o}; it must be {})",
                                                    path.string(), what, st.st_uid, st.st_mode & 07777, rule)));
    return OpenFolder{path, std::move(fd).value()};
}

}  // namespace zyq::platform
