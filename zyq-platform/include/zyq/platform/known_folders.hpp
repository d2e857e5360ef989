#pragma once
// The user's known folders.
#include <filesystem>
#include <optional>
#include <string_view>

#include "zyq/common/result.hpp"
#include "zyq/platform/io_error.hpp"
#include "zyq/platform/trusted_folder.hpp"

namespace zyq::platform {

// The user's Downloads folder: XDG_DOWNLOAD_DIR from "$XDG_CONFIG_HOME/user-dirs.dirs"
// (default "~/.config/user-dirs.dirs"), else "$HOME/Downloads". Unresolved (nullopt) when
// that folder does not exist.
std::optional<std::filesystem::path> downloads_dir();

// The user's local application-data folder: $XDG_DATA_HOME, else "$HOME/.local/share".
// Unresolved when neither variable gives an absolute path.
std::optional<std::filesystem::path> local_app_data_dir();

// The name of the programs' folder in the local application-data folder.
inline constexpr std::string_view kAppFolderName = "zyq";

// The programs' data and configuration folder: the local application-data folder + "zyq",
// or "./zyq" when that folder is unresolved. Looked up anew on every call.
std::filesystem::path app_dir();

// This user's runtime folder, where the desktop application keeps its IPC socket, opened and
// checked (open_trusted_folder, private: ours, mode 0700): $XDG_RUNTIME_DIR when it names an
// absolute path, a link there being followed since the user chose it; else "/run/user/<uid>"
// when it exists; else "/tmp/zyq-<uid>". MCP hosts and browsers start us with a trimmed
// environment, hence the look under /run/user. The fallback folders are never links, and a
// fallback folder that is refused is not skipped. When neither exists the application is not
// running: ENOENT, and nothing is created.
Result<OpenFolder, IoError> open_runtime_dir();

// The same choice with the places given: the value of XDG_RUNTIME_DIR (nullopt when unset) and
// the folders that stand for "/run/user" and "/tmp".
Result<OpenFolder, IoError> open_runtime_dir(std::optional<std::string_view> xdg_runtime_dir,
                                             const std::filesystem::path& run_user, const std::filesystem::path& tmp);

// The absolute path of the running executable (/proc/self/exe).
Result<std::filesystem::path, IoError> current_exe();

}  // namespace zyq::platform
