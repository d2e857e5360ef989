#pragma once
// Where the desktop application's pipe lives on this system, and opening it.
//
// A pipe path "\\.\pipe\NAME" is the Unix socket NAME in this user's runtime folder
// (platform::runtime_dir: $XDG_RUNTIME_DIR, else /run/user/<uid>, else /tmp/zyq-<uid>, each
// used only when it is a private folder of ours).
#include <filesystem>
#include <string>
#include <string_view>

#include "zyq/common/result.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/platform/io_error.hpp"

namespace zyq::ipc::detail {

// The pipe path for a name: the name itself when its first bytes are the pipe prefix (compared
// byte for byte), else the prefix followed by the name.
std::string pipe_path(std::string_view name);

// The socket path for a pipe path inside `folder`. A name that cannot be a file in that folder
// (empty, ".", "..", or holding "/" or NUL) names no pipe: ENOENT. A symbolic link at that path
// is refused (PermissionDenied, with a text that says so).
Result<std::string, platform::IoError> socket_path(std::string_view pipe_path, const std::filesystem::path& folder);
// The same in this user's runtime folder; a runtime folder that is refused ends it with that error.
Result<std::string, platform::IoError> socket_path(std::string_view pipe_path);

// Connects to the socket without waiting: a full listen queue (no free instance) fails at once
// with EAGAIN. Then the server must run as our user or as root, else EACCES. Returns the
// connected, non-blocking, close-on-exec descriptor.
Result<platform::UniqueFd, platform::IoError> connect_socket(const std::string& path);

}  // namespace zyq::ipc::detail
