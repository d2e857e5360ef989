#pragma once
// The user's known folders.
#include <filesystem>
#include <optional>
#include <string_view>

#include "zyq/common/result.hpp"
#include "zyq/platform/io_error.hpp"

namespace zyq::platform {

// The user's Downloads folder: XDG_DOWNLOAD_DIR from "$XDG_CONFIG_HOME/user-dirs.dirs"
// (default "~/.config/user-dirs.dirs"), else "$HOME/Downloads". Unresolved (nullopt) when
// that folder does not exist.
std::optional<std::filesystem::path> downloads_dir();

// The user's local application-data folder: $XDG_DATA_HOME, else "$HOME/.local/share".
// Unresolved when neither variable gives an absolute path.
std::optional<std::filesystem::path> local_app_data_dir();

// The programs' data and configuration folder: the local application-data folder + "zyq",
// or "./zyq" when that folder is unresolved. Looked up anew on every call.
std::filesystem::path app_dir();

// The folder for this user's runtime files, such as the desktop application's IPC socket:
// $XDG_RUNTIME_DIR when it names an absolute path, else "/tmp/zyq-<uid>", created when
// missing. Either must be a directory owned by this user; the /tmp one must also be a real
// directory (no symbolic link) that no other user can enter, since anyone may create it first.
Result<std::filesystem::path, IoError> runtime_dir();

// Creates `folder` with mode 0700 when missing, then checks that it is a directory (not a
// symbolic link) owned by this user with no access for group or others.
Result<std::filesystem::path, IoError> ensure_private_dir(const std::filesystem::path& folder);

// The absolute path of the running executable (/proc/self/exe).
Result<std::filesystem::path, IoError> current_exe();

}  // namespace zyq::platform
