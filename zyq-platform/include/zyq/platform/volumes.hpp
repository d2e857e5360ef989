#pragma once
// Mounted volumes and their free space (from /proc/self/mountinfo and statvfs).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyq::platform {

struct MountEntry {
    std::string mount_point;  // absolute, with the kernel's octal escapes (\040 ...) undone
    std::string fs_type;      // e.g. "ext4", "tmpfs", "nfs4", "fuse.sshfs"
    bool operator==(const MountEntry&) const = default;
};

// Parses the text of a mountinfo file, one entry per well-formed line, in file order (mount
// order, so a mount that covers another comes after it). Malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The mounts of this process as they stand now; empty when the list cannot be read. The list
// is read again only when the kernel reports that the mount table has changed since it was
// last read (every mount and unmount flags the open mountinfo file), or when it would belong
// to another process or mount namespace.
std::vector<MountEntry> list_mounts();

// The entry that holds `folder` (an absolute path): the one whose mount point is the longest
// component-wise prefix of it, among the mounts that no later mount hides (a later mount on
// the same point or on a folder above it). nullopt when none matches, for example for a
// relative folder.
std::optional<std::size_t> select_volume(const std::vector<MountEntry>& mounts, std::string_view folder);

// Whether a filesystem type is a network share, RAM-backed or optical medium.
bool is_network_ram_or_optical(std::string_view fs_type);

// Free bytes available at `mount_point` (f_bavail * f_frsize, saturated); 0 when the query fails.
std::uint64_t free_bytes(const std::filesystem::path& mount_point);
// The same for the volume that holds the open file `fd`.
std::uint64_t free_bytes(int fd);

}  // namespace zyq::platform
