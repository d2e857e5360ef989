#pragma once
// The user's known folders.
#include <filesystem>
#include <optional>
#include <string_view>

namespace zyq::platform {

// The user's Downloads folder: XDG_DOWNLOAD_DIR from "$XDG_CONFIG_HOME/user-dirs.dirs"
// (default "~/.config/user-dirs.dirs"), else "$HOME/Downloads". Unresolved (nullopt) when
// that folder does not exist.
std::optional<std::filesystem::path> downloads_dir();

// The user's local application-data folder: $XDG_DATA_HOME, else "$HOME/.local/share".
// Unresolved when neither variable gives an absolute path.
std::optional<std::filesystem::path> local_app_data_dir();

// `folder` + "/" + `name`, with no second "/" when the folder already ends with one.
std::filesystem::path join(const std::filesystem::path& folder, std::string_view name);

}  // namespace zyq::platform
