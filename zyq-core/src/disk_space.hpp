#pragma once
// The free-space check made before a download writes its first byte.
#include "zyq/common/result.hpp"
#include "zyq/core/types.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "zyq/platform/volumes.hpp"

namespace zyq::core {

// The folder whose volume holds `path`: its parent, or "." for a bare file name.
std::filesystem::path target_folder(const std::filesystem::path& path);

// Passes when the volume holding the target's folder has at least `required` free bytes, or
// when no local disk volume holds it (network, RAM or optical mounts, unknown folders, an
// unreadable mount list). Otherwise fails with InsufficientDiskSpace.
Result<void, DownloadError> check_disk_space(const std::filesystem::path& path, std::uint64_t required);

// The decision of check_disk_space for a canonical `folder`, given the mount list and the free
// bytes query.
Result<void, DownloadError> check_disk_space_on(
    const std::vector<platform::MountEntry>& mounts, std::string_view folder, std::uint64_t required,
    const std::function<std::uint64_t(const std::filesystem::path&)>& free_bytes);

}  // namespace zyq::core
