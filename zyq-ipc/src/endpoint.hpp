#pragma once
// Where the desktop application's pipe lives on this system, and opening it.
//
// A pipe path "\\.\pipe\NAME" is the Unix socket NAME in this user's runtime folder
// (platform::open_runtime_dir: $XDG_RUNTIME_DIR, else /run/user/<uid>, else /tmp/zyq-<uid>, each
// used only when it is a private folder of ours). The folder is checked through the descriptor
// that the connect then goes through, so what was checked is what is reached.
#include <functional>
#include <string>
#include <string_view>

#include "zyq/common/result.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/platform/io_error.hpp"
#include "zyq/platform/trusted_folder.hpp"

namespace zyq::ipc::detail {

// The pipe path for a name: the name itself when its first bytes are the pipe prefix (compared
// byte for byte), else the prefix followed by the name.
std::string pipe_path(std::string_view name);

// The socket's file name for a pipe path: what follows the prefix. A name that cannot be a file
// in a folder (empty, ".", "..", or holding "/" or NUL) names no pipe: ENOENT.
Result<std::string, platform::IoError> socket_name(std::string_view pipe_path);

// Connects to the socket `name` inside the open folder without waiting. The socket file is opened
// without following a link (a link there is refused: PermissionDenied, with a text that says
// so) and the connect goes to that very file through its descriptor, so nothing renamed or
// linked into its place afterwards is reached. A full listen queue (no free instance) fails at
// once with EAGAIN. Then the server must run as our user, else PermissionDenied with a text
// that names the socket and the server's uid. Returns the connected, non-blocking, close-on-exec
// descriptor.
Result<platform::UniqueFd, platform::IoError> connect_socket(const platform::OpenFolder& folder,
                                                             std::string_view name);

// The pipe's socket in this user's runtime folder; a runtime folder that is missing (ENOENT: not
// running, nothing is connected to) or refused ends it with that error.
Result<platform::UniqueFd, platform::IoError> connect_pipe(std::string_view pipe_path);

// A test seam: runs after the folder and the socket were checked, right before the connect, so a
// test can swap what stands at their paths. Empty outside tests.
void set_before_connect_hook(std::function<void()> hook);

}  // namespace zyq::ipc::detail
