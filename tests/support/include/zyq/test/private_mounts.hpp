#pragma once
// For a forked child: a mount namespace of its own, so that it may mount (a small tmpfs, say)
// without touching the machine's mounts.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace zyq::test {

// Moves this process into a new mount namespace (inside a new user namespace that maps it to
// root where it may not make one alone) whose mounts stay inside it. False when no such
// namespace can be had here.
inline bool enter_private_mount_namespace() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        auto put = [](const char* path, const std::string& text) {
            const int fd = ::open(path, O_WRONLY);
            if (fd < 0) return;
            (void)!::write(fd, text.data(), text.size());
            ::close(fd);
        };
        put("/proc/self/setgroups", "deny");
        put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace zyq::test
