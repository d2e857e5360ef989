#include "zyq/platform/volumes.hpp"

#include "zyq/platform/fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zyq::platform {

namespace {

// Undoes the kernel's octal escapes of space, tab, line feed and backslash (\040, \011, \012,
// \134); any other backslash is kept as it is.
std::string unescape_octal(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
            const int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
            if (v <= 0xFF) {
                out.push_back(static_cast<char>(v));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// The non-empty components of a '/'-separated path.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        const std::size_t start = i;
        while (i < path.size() && path[i] != '/') ++i;
        if (i > start) out.push_back(path.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    // Each line: id parent major:minor root mount-point options [optional fields...] - fstype source super-options
    std::vector<MountEntry> mounts;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        const auto fields = split_fields(text.substr(pos, eol - pos));
        pos = eol + 1;
        if (fields.size() < 7) continue;
        std::size_t sep = 6;
        while (sep < fields.size() && fields[sep] != "-") ++sep;
        if (sep + 1 >= fields.size()) continue;
        MountEntry e{unescape_octal(fields[4]), unescape_octal(fields[sep + 1])};
        if (e.mount_point.empty() || e.mount_point[0] != '/') continue;
        mounts.push_back(std::move(e));
    }
    return mounts;
}

namespace {

struct MountTable {
    std::mutex m;
    UniqueFd fd;        // /proc/self/mountinfo, kept open to hear of changes
    pid_t pid = 0;      // the process and the namespace that opened it
    ino_t ns = 0;
    std::vector<MountEntry> entries;
};

// The current mount namespace, 0 when it cannot be told.
ino_t mount_namespace() {
    struct stat st {};
    return ::stat("/proc/self/ns/mnt", &st) == 0 ? st.st_ino : 0;
}

// True when the kernel has flagged the file since it was last asked (or when it cannot say).
bool mounts_changed(int fd) {
    pollfd p{fd, POLLPRI, 0};
    int n = 0;
    while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return n != 0;
}

}  // namespace

std::vector<MountEntry> list_mounts() {
    static MountTable* table = new MountTable;  // never freed: threads may use it at exit
    std::lock_guard lk(table->m);
    const pid_t pid = ::getpid();
    const ino_t ns = mount_namespace();
    const bool same_reader = table->fd && table->pid == pid && ns != 0 && table->ns == ns;
    if (same_reader && !mounts_changed(table->fd.get())) return table->entries;

    if (!same_reader) {
        // Never the open file of another process (after a fork it is shared, and a change that
        // one of them is told of would be missed by the other), nor of another namespace.
        table->fd.reset();
        auto fd = open_fd("/proc/self/mountinfo", O_RDONLY, 0);
        if (!fd) return {};
        table->fd = std::move(*fd);
        table->pid = pid;
        table->ns = ns;
    }
    // Read from the start; a change during the read is flagged again for the next call.
    std::string text;
    if (::lseek(table->fd.get(), 0, SEEK_SET) == 0) {
        if (auto all = read_to_end(table->fd.get()); all) text = std::move(*all);
    }
    if (text.empty()) {
        table->fd = UniqueFd();
        table->entries.clear();
        return {};
    }
    table->entries = parse_mountinfo(text);
    return table->entries;
}

std::optional<std::size_t> select_volume(const std::vector<MountEntry>& mounts, std::string_view folder) {
    if (folder.empty() || folder[0] != '/') return std::nullopt;
    std::vector<std::vector<std::string_view>> parts;
    parts.reserve(mounts.size());
    for (const auto& m : mounts) parts.push_back(components(m.mount_point));
    const auto folder_parts = components(folder);
    auto is_prefix = [](const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
        if (a.size() > b.size()) return false;
        for (std::size_t k = 0; k < a.size(); ++k)
            if (a[k] != b[k]) return false;
        return true;
    };
    std::optional<std::size_t> best;
    std::size_t best_len = 0;
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        const std::string& mp = mounts[i].mount_point;
        if (mp.empty() || mp[0] != '/' || !is_prefix(parts[i], folder_parts)) continue;
        // A later mount on the same point or on a folder above it hides this one.
        bool hidden = false;
        for (std::size_t j = i + 1; j < mounts.size() && !hidden; ++j)
            hidden = !mounts[j].mount_point.empty() && mounts[j].mount_point[0] == '/' && is_prefix(parts[j], parts[i]);
        if (hidden) continue;
        if (!best || mp.size() >= best_len) {
            best = i;
            best_len = mp.size();
        }
    }
    return best;
}

bool is_network_ram_or_optical(std::string_view fs_type) {
    static constexpr std::string_view kTypes[] = {
        // network
        "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "coda", "9p", "ceph", "glusterfs", "lustre",
        "gfs2", "ocfs2", "fuse.sshfs", "fuse.davfs2", "davfs", "fuse.glusterfs", "fuse.cephfs", "fuse.rclone",
        "fuse.s3fs",
        // RAM
        "tmpfs", "ramfs", "devtmpfs",
        // optical
        "iso9660", "udf",
    };
    for (auto t : kTypes)
        if (fs_type == t) return true;
    return false;
}

namespace {

std::uint64_t available_bytes(const struct statvfs& st) {
    const auto avail = static_cast<std::uint64_t>(st.f_bavail);
    const auto frsize = static_cast<std::uint64_t>(st.f_frsize);
    if (frsize != 0 && avail > UINT64_MAX / frsize) return UINT64_MAX;
    return avail * frsize;
}

}  // namespace

std::uint64_t free_bytes(const std::filesystem::path& mount_point) {
    struct statvfs st {};
    if (::statvfs(mount_point.c_str(), &st) != 0) return 0;
    return available_bytes(st);
}

std::uint64_t free_bytes(int fd) {
    struct statvfs st {};
    if (::fstatvfs(fd, &st) != 0) return 0;
    return available_bytes(st);
}

}  // namespace zyq::platform
