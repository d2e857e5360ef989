#include "endpoint.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "zyq/ipc/client.hpp"
#include "zyq/platform/known_folders.hpp"
#include "zyq/platform/paths.hpp"

namespace zyq::ipc::detail {

using platform::IoError;

namespace {

std::function<void()>& before_connect_hook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

void set_before_connect_hook(std::function<void()> hook) { before_connect_hook() = std::move(hook); }

std::string pipe_path(std::string_view name) {
    if (name.size() >= PIPE_PATH_PREFIX.size() && name.substr(0, PIPE_PATH_PREFIX.size()) == PIPE_PATH_PREFIX)
        return std::string(name);
    std::string path(PIPE_PATH_PREFIX);
    path += name;
    return path;
}

Result<std::string, IoError> socket_name(std::string_view pipe) {
    // Every path we build starts with the prefix; anything else names no pipe.
    if (pipe.substr(0, PIPE_PATH_PREFIX.size()) != PIPE_PATH_PREFIX) return make_err(IoError::from_errno(ENOENT));
    const std::string_view name = pipe.substr(PIPE_PATH_PREFIX.size());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return make_err(IoError::from_errno(ENOENT));
    return std::string(name);
}

Result<platform::UniqueFd, IoError> connect_socket(const platform::OpenFolder& folder, std::string_view name) {
    // connect() follows a link wherever it points, to a socket of another user's too: only the
    // socket itself is the application's. Held open, the file checked is the file connected to,
    // through /proc/self/fd, as Linux has no connectat.
    auto file = platform::open_fd_at(folder.fd.get(), std::string(name), O_PATH | O_NOFOLLOW);
    if (!file) return make_err(std::move(file).error());
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) return make_err(IoError::last());
    if (S_ISLNK(st.st_mode))
        return make_err(IoError::custom(platform::IoErrorKind::PermissionDenied,
                                        platform::join(folder.path, name).string() +
                                            " is a symbolic link, not the application's socket"));
    const std::string path = "/proc/self/fd/" + std::to_string(file->get());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return make_err(IoError::last());
    if (before_connect_hook()) before_connect_hook()();
    // Non-blocking, so a full listen queue is EAGAIN at once instead of a wait.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return make_err(IoError::last());

    // The name is well known: a process of another user (root included) that took it first
    // would receive our requests (URLs, save paths) and answer in the application's place.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return make_err(IoError::last());
    if (cred.uid != ::geteuid())
        return make_err(IoError::custom(
            platform::IoErrorKind::PermissionDenied,
            fmt::format("{} is served by another user (server uid {}; it must be ours, uid {})",
                        platform::join(folder.path, name).string(), cred.uid, ::geteuid())));
    return fd;
}

Result<platform::UniqueFd, IoError> connect_pipe(std::string_view pipe) {
    auto folder = platform::open_runtime_dir();
    if (!folder) return make_err(std::move(folder).error());
    auto name = socket_name(pipe);
    if (!name) return make_err(std::move(name).error());
    return connect_socket(*folder, *name);
}

}  // namespace zyq::ipc::detail
