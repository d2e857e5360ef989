#include "zyq/platform/trusted_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "zyq/platform/paths.hpp"

namespace zyq::platform {

namespace {

// The check of a folder held open at `fd` (O_PATH, a link opened as itself), found at `path`.
Result<OpenFolder, IoError> checked(const std::filesystem::path& path, UniqueFd fd, FolderAccess access) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return make_err(IoError::last());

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
    return OpenFolder{path, std::move(fd)};
}

}  // namespace

Result<OpenFolder, IoError> open_trusted_folder(const std::filesystem::path& path, FolderAccess access,
                                                FolderLink link) {
    // O_PATH opens without reading, so nothing at the path (a FIFO, a device) acts on the open;
    // with O_NOFOLLOW a link is opened as itself and shows as one in the check.
    auto fd = open_fd(path, O_PATH | (link == FolderLink::Refuse ? O_NOFOLLOW : 0));
    if (!fd) return make_err(std::move(fd).error());
    return checked(path, std::move(fd).value(), access);
}

Result<OpenFolder, IoError> open_trusted_folder_at(const OpenFolder& parent, std::string_view name,
                                                   FolderAccess access, FolderCreate create) {
    const std::string component(name);
    // A folder someone else makes at the name meanwhile is opened like any other, and refused.
    if (create == FolderCreate::IfMissing &&
        ::mkdirat(parent.fd.get(), component.c_str(), access == FolderAccess::Private ? 0700 : 0755) != 0 &&
        errno != EEXIST)
        return make_err(IoError::last());
    auto fd = open_fd_at(parent.fd.get(), component, O_PATH | O_NOFOLLOW);
    if (!fd) return make_err(std::move(fd).error());
    return checked(join(parent.path, component), std::move(fd).value(), access);
}

}  // namespace zyq::platform
