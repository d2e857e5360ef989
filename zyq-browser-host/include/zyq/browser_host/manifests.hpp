#pragma once
// The native-messaging manifests that let the browsers find and start the host.
#include <filesystem>
#include <string>
#include <string_view>

#include "zyq/common/result.hpp"
#include "zyq/platform/io_error.hpp"

namespace zyq::browser_host {

inline constexpr std::string_view NATIVE_HOST_NAME = "com.zyq.download_manager";
inline constexpr std::string_view FIREFOX_EXTENSION_ID = "browser-extension@zyqora.example";

// The local application-data folder + "zyq" + "native-messaging". Without that data folder
// (neither XDG_DATA_HOME nor HOME is an absolute path) there is none: an error that says so.
Result<std::filesystem::path, platform::IoError> manifest_dir();

// The manifests' exact file contents: keys in byte order, two-space indentation, no final line feed.
std::string chromium_manifest(std::string_view extension_id, std::string_view exe_path);
std::string firefox_manifest(std::string_view exe_path);

// Writes both manifests (Chromium first) with this executable's path, then prints
// "Registered native messaging host '...'." on standard output. Every folder below the data
// folder that it makes or enters must be ours and not writable by group or others.
Result<void, platform::IoError> register_manifests(std::string_view extension_id);
// Deletes whichever manifests exist, then prints "Unregistered native messaging host '...'.".
// It goes through the same folders as register_manifests, checked the same way: one that fails
// the check is an error that names it, and nothing is deleted. It makes no folder.
Result<void, platform::IoError> unregister_manifests();

}  // namespace zyq::browser_host
