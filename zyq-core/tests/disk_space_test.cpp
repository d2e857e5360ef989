#include "disk_space.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unistd.h>

namespace zyq::core {
namespace {

using platform::MountEntry;

TEST(TargetFolder, ParentOrWorkingFolder) {
    const struct {
        const char* path;
        const char* folder;
    } cases[] = {
        {"file.iso", "."},
        {"dir/file.iso", "dir"},
        {"/abs/dir/file.iso", "/abs/dir"},
        {"/file.iso", "/"},
        {"dir/sub/", "dir"},
        {"dir//file", "dir"},
        {"./file", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(target_folder(c.path), c.folder) << c.path;
}

class DiskSpaceDecision : public ::testing::Test {
protected:
    const std::vector<MountEntry> mounts_ = {
        {"/", "ext4"},
        {"/mnt/data", "xfs"},
        {"/mnt/database", "ext4"},
        {"/mnt/data/nested", "btrfs"},  // a second volume mounted inside the first
        {"/net", "nfs4"},
        {"/tmp", "tmpfs"},
        {"/media/cd", "iso9660"},
        {"/broken", "ext4"},
    };
    std::map<std::string, std::uint64_t> free_ = {
        {"/", 1000}, {"/mnt/data", 500}, {"/mnt/database", 7}, {"/mnt/data/nested", 50},
        {"/net", 0}, {"/tmp", 0}, {"/media/cd", 0},
        // "/broken" is missing: its query fails and reads as 0
    };

    Result<void, DownloadError> check(std::string_view folder, std::uint64_t required) {
        return check_disk_space_on(mounts_, folder, required, [&](const std::filesystem::path& p) -> std::uint64_t {
            auto it = free_.find(p.string());
            return it == free_.end() ? 0 : it->second;
        });
    }
};

TEST_F(DiskSpaceDecision, MeasuresTheHoldingVolume) {
    const struct {
        const char* folder;
        std::uint64_t required;
        std::optional<std::uint64_t> fails_with_available;
    } cases[] = {
        {"/home/u", 1000, std::nullopt},   // exactly the free bytes passes
        {"/home/u", 1001, 1000},           // one more fails
        {"/home/u", 0, std::nullopt},
        {"/mnt/data/x", 500, std::nullopt},
        {"/mnt/data/x", 501, 500},
        {"/mnt/database/x", 8, 7},         // not the /mnt/data volume
        {"/mnt/data/nested/y", 51, 50},    // the inner volume, not the one holding its mount folder
        {"/mnt/dat", 1001, 1000},
        {"/broken/x", 1, 0},               // failed free-space query
        {"/broken/x", 0, std::nullopt},
        // network, RAM and optical volumes pass whatever the size
        {"/net/share", UINT64_MAX, std::nullopt},
        {"/tmp/dl", UINT64_MAX, std::nullopt},
        {"/media/cd/x", UINT64_MAX, std::nullopt},
        // no candidate: a relative folder after a failed canonicalisation
        {"relative/dir", UINT64_MAX, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.folder << " needs " << c.required);
        auto r = check(c.folder, c.required);
        if (!c.fails_with_available) {
            EXPECT_TRUE(r.ok());
            continue;
        }
        ASSERT_FALSE(r.ok());
        const auto* e = r.error().get<DownloadError::InsufficientDiskSpace>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->required, c.required);
        EXPECT_EQ(e->available, *c.fails_with_available);
    }
}

TEST_F(DiskSpaceDecision, AnUnreadableMountListLetsEverythingPass) {
    auto r = check_disk_space_on({}, "/home/u", UINT64_MAX, [](const std::filesystem::path&) { return 0ull; });
    EXPECT_TRUE(r.ok());
}

TEST(CheckDiskSpace, MeasuresTheRealVolumeOfTheFolder) {
    // Nothing is needed: always passes, for a bare name (the working folder) too.
    EXPECT_TRUE(check_disk_space("file.bin", 0).ok());
    EXPECT_TRUE(check_disk_space(std::filesystem::temp_directory_path() / "f", 0).ok());

    // No real volume has 2^64-1 free bytes: the check fails unless the volume is not measured.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const auto mounts = platform::list_mounts();
    const auto chosen = platform::select_volume(mounts, cwd);
    ASSERT_TRUE(chosen.has_value());
    auto r = check_disk_space("file.bin", UINT64_MAX);
    if (platform::is_network_ram_or_optical(mounts[*chosen].fs_type)) {
        EXPECT_TRUE(r.ok());
    } else {
        ASSERT_FALSE(r.ok());
        const auto* e = r.error().get<DownloadError::InsufficientDiskSpace>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->required, UINT64_MAX);
        EXPECT_LT(e->available, UINT64_MAX);
    }
}

}  // namespace
}  // namespace zyq::core
