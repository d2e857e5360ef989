#include "zyq/platform/volumes.hpp"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace zyq::platform
