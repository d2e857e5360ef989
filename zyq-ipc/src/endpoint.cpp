#include "endpoint.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zyq/ipc/client.hpp"
#include "zyq/platform/known_folders.hpp"
#include "zyq/platform/paths.hpp"

namespace zyq::ipc::detail {

using platform::IoError;

std::string pipe_path(std::string_view name) {
    if (name.size() >= PIPE_PATH_PREFIX.size() && name.substr(0, PIPE_PATH_PREFIX.size()) == PIPE_PATH_PREFIX)
        return std::string(name);
    std::string path(PIPE_PATH_PREFIX);
    path += name;
    return path;
}

Result<std::string, IoError> socket_path(std::string_view pipe, const std::filesystem::path& folder) {
    // Every path we build starts with the prefix; anything else names no pipe.
    if (pipe.substr(0, PIPE_PATH_PREFIX.size()) != PIPE_PATH_PREFIX) return make_err(IoError::from_errno(ENOENT));
    const std::string_view name = pipe.substr(PIPE_PATH_PREFIX.size());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return make_err(IoError::from_errno(ENOENT));
    const std::string path = platform::join(folder, name).string();
    // connect() follows a link wherever it points, to a socket of root's too, which the peer
    // check lets through: only the socket itself is the application's.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return make_err(IoError::custom(platform::IoErrorKind::PermissionDenied,
                                        path + " is a symbolic link, not the application's socket"));
    return path;
}

Result<std::string, IoError> socket_path(std::string_view pipe) {
    auto folder = platform::runtime_dir();
    if (!folder) return make_err(std::move(folder).error());
    return socket_path(pipe, *folder);
}

Result<platform::UniqueFd, IoError> connect_socket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return make_err(IoError::from_errno(ENAMETOOLONG));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return make_err(IoError::last());
    // Non-blocking, so a full listen queue is EAGAIN at once instead of a wait.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return make_err(IoError::last());

    // The name is well known: a process of another user that took it first would receive our
    // requests (URLs, save paths) and answer in the application's place.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return make_err(IoError::last());
    if (cred.uid != ::geteuid() && cred.uid != 0) return make_err(IoError::from_errno(EACCES));
    return fd;
}

}  // namespace zyq::ipc::detail
