#include "zyq/platform/volumes.hpp"
#include "zyq/test/private_mounts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace zyq::platform {
namespace {

TEST(ParseMountinfo, ReadsMountPointAndTypeAcrossOptionalFields) {
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
        // No optional fields before the separator.
        "24 22 0:22 / /run rw - tmpfs tmpfs rw,mode=755\n"
        // Two optional fields; a space, tab, backslash and line feed escaped in the mount point.
        "25 22 8:2 / /mnt/my\\040disk\\011x\\134y\\012z rw shared:2 master:1 - fuse.sshfs host:/ rw\n"
        "malformed line\n"
        "26 22 8:3 / /no-separator rw shared:3 ext4 /dev/sdb rw\n"
        "27 22 8:4 / /last rw - xfs /dev/sdc rw";  // no final line feed
    const std::vector<MountEntry> want = {
        {"/", "ext4"},
        {"/proc", "proc"},
        {"/run", "tmpfs"},
        {"/mnt/my disk\tx\\y\nz", "fuse.sshfs"},
        {"/last", "xfs"},
    };
    EXPECT_EQ(parse_mountinfo(text), want);
}

TEST(ParseMountinfo, BackslashWithoutThreeOctalDigitsIsKept) {
    const auto m = parse_mountinfo("1 0 8:1 / /a\\09b\\x rw - ext4 /dev/x rw\n");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].mount_point, "/a\\09b\\x");
}

TEST(SelectVolume, LongestComponentWisePrefixWins) {
    const std::vector<MountEntry> mounts = {
        {"/", "ext4"},
        {"/mnt/data", "xfs"},
        {"/mnt/database", "btrfs"},
        {"/home", "ext4"},
        {"/tmp", "tmpfs"},
    };
    const struct {
        const char* folder;
        std::optional<std::size_t> want;
    } cases[] = {
        {"/mnt/data", 1},
        {"/mnt/data/x/y", 1},
        {"/mnt/data/", 1},
        {"/mnt/database/x", 2},
        {"/mnt/dat", 0},       // a text prefix, not a component prefix
        {"/mnt", 0},
        {"/", 0},
        {"/home2/x", 0},
        {"/tmp/dl", 4},
        {"relative/dir", std::nullopt},  // canonicalisation failed: no candidate
        {".", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(select_volume(mounts, c.folder), c.want);
    }
}

TEST(SelectVolume, OverMountsHideWhatTheyCover) {
    // mountinfo lists mounts in mount order: a later mount covers an earlier one.
    const std::vector<MountEntry> same_point = {{"/", "ext4"}, {"/data", "ext4"}, {"/data", "tmpfs"}};
    EXPECT_EQ(select_volume(same_point, "/data/file"), 2u);

    // /mnt mounted after /mnt/data hides it: the folder now lives on the /mnt mount.
    const std::vector<MountEntry> above = {{"/", "ext4"}, {"/mnt/data", "ext4"}, {"/mnt", "tmpfs"}};
    EXPECT_EQ(select_volume(above, "/mnt/data/x"), 2u);

    // /mnt/data mounted after /mnt sits on top of it and stays visible.
    const std::vector<MountEntry> below = {{"/", "ext4"}, {"/mnt", "tmpfs"}, {"/mnt/data", "ext4"}};
    EXPECT_EQ(select_volume(below, "/mnt/data/x"), 2u);
    EXPECT_EQ(select_volume(below, "/mnt/other"), 1u);
}

TEST(SelectVolume, NoRootMountMeansNoCandidate) {
    const std::vector<MountEntry> mounts = {{"/mnt/data", "ext4"}};
    EXPECT_EQ(select_volume(mounts, "/srv/x"), std::nullopt);
    EXPECT_EQ(select_volume({}, "/srv/x"), std::nullopt);
}

TEST(VolumeTypes, NetworkRamAndOpticalAreRecognised) {
    for (const char* t : {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs", "tmpfs", "ramfs", "iso9660", "udf"})
        EXPECT_TRUE(is_network_ram_or_optical(t)) << t;
    for (const char* t : {"ext4", "xfs", "btrfs", "vfat", "exfat", "ntfs3", "fuseblk", "overlay", "zfs"})
        EXPECT_FALSE(is_network_ram_or_optical(t)) << t;
}

TEST(Volumes, ThisProcessHasARootMountWithFreeSpaceFigure) {
    const auto mounts = list_mounts();
    ASSERT_FALSE(mounts.empty());
    const auto root = select_volume(mounts, "/");
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(mounts[*root].mount_point, "/");
    // A failed query reads as 0 free bytes.
    EXPECT_EQ(free_bytes("/nonexistent-zyq-volume-test/x"), 0u);
}

bool has_mount_point(const std::vector<MountEntry>& mounts, const std::string& point) {
    return std::any_of(mounts.begin(), mounts.end(), [&](const MountEntry& m) { return m.mount_point == point; });
}

// The list is kept between calls, so it must follow every change of the mount table: a mount
// and an unmount in a private mount namespace show in the very next call, and a list read by
// the parent process in its own namespace is never taken for the child's.
TEST(Volumes, EveryMountAndUnmountShowsInTheNextList) {
    ASSERT_FALSE(list_mounts().empty());  // read once here, in this process's namespace
    char dir_template[] = "/tmp/zyq-mounts-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = std::filesystem::canonical(dir_template).string();

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit codes: 0 passed, 77 no namespace to be had here, others name the failed step.
        if (!zyq::test::enter_private_mount_namespace()) std::_Exit(77);
        if (has_mount_point(list_mounts(), dir)) std::_Exit(1);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) std::_Exit(77);
        if (!has_mount_point(list_mounts(), dir)) std::_Exit(2);
        if (!has_mount_point(list_mounts(), dir)) std::_Exit(3);  // unchanged: the same list
        if (::umount(dir.c_str()) != 0) std::_Exit(77);
        if (has_mount_point(list_mounts(), dir)) std::_Exit(4);
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::filesystem::remove(dir);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
    EXPECT_FALSE(has_mount_point(list_mounts(), dir)) << "the child's mount leaked into the parent's list";
}

}  // namespace
}  // namespace zyq::platform
