#pragma once
// Where the desktop application's pipe lives on this system, and opening it.
//
// A pipe path "\\.\pipe\NAME" is the Unix socket "$XDG_RUNTIME_DIR/NAME", or
// "/tmp/zyq-<uid>/NAME" when XDG_RUNTIME_DIR is unset, empty or relative. That fallback folder
// is shared ground, so it must be a real folder of ours with mode 0700 before we use it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zyq/common/result.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/platform/io_error.hpp"

namespace zyq::ipc::detail {

// The pipe path for a name: the name itself when its first bytes are the pipe prefix (compared
// byte for byte), else the prefix followed by the name.
std::string pipe_path(std::string_view name);

// The socket path for a pipe path. `runtime_dir` is XDG_RUNTIME_DIR's value, `fallback_root` the
// folder that holds "zyq-<uid>" ("/tmp"). A name that cannot be a file in that folder (empty,
// ".", "..", or holding "/" or NUL) names no pipe: ENOENT. A fallback folder that is not a
// folder (a symbolic link included), not ours, or open to others: EACCES.
Result<std::string, platform::IoError> socket_path(std::string_view pipe_path, std::optional<std::string_view> runtime_dir,
                                                   const std::filesystem::path& fallback_root);
// The same, with this process's environment and "/tmp".
Result<std::string, platform::IoError> socket_path(std::string_view pipe_path);

// Connects to the socket without waiting: a full listen queue (no free instance) fails at once
// with EAGAIN. Then the server must run as our user or as root, else EACCES. Returns the
// connected, non-blocking, close-on-exec descriptor.
Result<platform::UniqueFd, platform::IoError> connect_socket(const std::string& path);

}  // namespace zyq::ipc::detail
