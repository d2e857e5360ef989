/*
 * Checks that the folder a download lands in has room for it. The target's parent folder is
 * resolved, the mount holding it is selected, and that mount's free bytes are compared with the
 * need. check_disk_space_on takes the mount list and the free-space query as arguments, so it
 * works on any given mounts.
 */
#include "disk_space.hpp"

#include <string>
#include <system_error>

namespace zyq::core {

std::filesystem::path target_folder(const std::filesystem::path& path) {
    // The last component is taken after trailing separators, as in "dir/sub/" -> "dir".
    std::string s = path.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    // For "dir/sub/", the trailing slash is dropped and the last '/' leaves "dir". "file" has no
    // slash and gives ".". "/file" leaves an empty parent and gives "/".
    const auto slash = s.rfind('/');
    if (slash == std::string::npos) return ".";
    std::string parent = s.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (parent.empty()) return "/";
    return parent;
}

Result<void, DownloadError> check_disk_space(const std::filesystem::path& path, std::uint64_t required) {
    std::filesystem::path folder = target_folder(path);
    std::error_code ec;
    // If canonical fails, the folder is matched against the mounts as given.
    auto canonical = std::filesystem::canonical(folder, ec);
    if (!ec) folder = std::move(canonical);

    return check_disk_space_on(platform::list_mounts(), folder.string(), required,
                               [](const std::filesystem::path& p) { return platform::free_bytes(p); });
}

Result<void, DownloadError> check_disk_space_on(
    const std::vector<platform::MountEntry>& mounts, std::string_view folder, std::uint64_t required,
    const std::function<std::uint64_t(const std::filesystem::path&)>& free_bytes) {
    const auto chosen = platform::select_volume(mounts, folder);
    // With no matching mount, the check passes instead of stopping the download.
    if (!chosen) return {};
    const auto& mount = mounts[*chosen];
    // Shares, RAM disks and optical media are not measured, as on a desktop system.
    if (platform::is_network_ram_or_optical(mount.fs_type)) return {};
    const std::uint64_t available = free_bytes(mount.mount_point);
    // Free space exactly equal to the need passes.
    if (available >= required) return {};
    return make_err(DownloadError::insufficient_disk_space(required, available));
}

}  // namespace zyq::core
