#include "zyq/platform/known_folders.hpp"

#include "zyq/test/files.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using zyq::platform::downloads_dir;
using zyq::platform::local_app_data_dir;

// Runs each test with HOME and the XDG variables under our control, restoring them afterwards.
class KnownFolders : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* n : kVars) {
            const char* v = std::getenv(n);
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(n);
        }
    }
    void TearDown() override {
        for (auto& [n, v] : saved_) {
            if (v)
                setenv(n, v->c_str(), 1);
            else
                unsetenv(n);
        }
    }
    void write_user_dirs(const fs::path& config_dir, const std::string& content) {
        fs::create_directories(config_dir);
        std::ofstream(config_dir / "user-dirs.dirs") << content;
    }
    static constexpr const char* kVars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
    const zyq::test::TempDir tmp_{"zyq-kf"};
    const fs::path root_ = tmp_.path();
};

TEST_F(KnownFolders, DownloadsFallsBackToHomeDownloadsOnlyWhenItExists) {
    setenv("HOME", root_.c_str(), 1);
    EXPECT_EQ(downloads_dir(), std::nullopt);
    fs::create_directory(root_ / "Downloads");
    EXPECT_EQ(downloads_dir(), root_ / "Downloads");
    // A file named Downloads is no folder.
    fs::remove(root_ / "Downloads");
    std::ofstream(root_ / "Downloads") << "x";
    EXPECT_EQ(downloads_dir(), std::nullopt);
}

TEST_F(KnownFolders, DownloadsReadsUserDirsWithHomeForm) {
    setenv("HOME", root_.c_str(), 1);
    fs::create_directories(root_ / "Téléchargements");
    fs::create_directories(root_ / "Downloads");
    write_user_dirs(root_ / ".config",
                    "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
    EXPECT_EQ(downloads_dir(), root_ / "Téléchargements");
}

TEST_F(KnownFolders, DownloadsHonoursXdgConfigHomeAndAbsoluteValues) {
    setenv("HOME", (root_ / "home").c_str(), 1);
    fs::create_directories(root_ / "elsewhere" / "dl");
    setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
    write_user_dirs(root_ / "cfg", "XDG_DOWNLOAD_DIR=\"" + (root_ / "elsewhere" / "dl").string() + "\"\n");
    EXPECT_EQ(downloads_dir(), root_ / "elsewhere" / "dl");
}

TEST_F(KnownFolders, DownloadsNamedButMissingIsUnresolved) {
    setenv("HOME", root_.c_str(), 1);
    fs::create_directories(root_ / "Downloads");
    write_user_dirs(root_ / ".config", "XDG_DOWNLOAD_DIR=\"$HOME/Gone\"\n");
    EXPECT_EQ(downloads_dir(), std::nullopt);
}

TEST_F(KnownFolders, NothingSetIsUnresolved) {
    EXPECT_EQ(downloads_dir(), std::nullopt);
    EXPECT_EQ(local_app_data_dir(), std::nullopt);
    setenv("HOME", "relative/home", 1);
    EXPECT_EQ(local_app_data_dir(), std::nullopt);
}

TEST_F(KnownFolders, LocalAppDataPrefersXdgDataHome) {
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(local_app_data_dir(), fs::path("/home/u/.local/share"));
    setenv("XDG_DATA_HOME", "/data/here", 1);
    EXPECT_EQ(local_app_data_dir(), fs::path("/data/here"));
    setenv("XDG_DATA_HOME", "", 1);  // empty counts as unset
    EXPECT_EQ(local_app_data_dir(), fs::path("/home/u/.local/share"));
}

TEST_F(KnownFolders, AppDirIsLocalAppDataPlusZyqOrRelative) {
    EXPECT_EQ(zyq::platform::app_dir(), fs::path("./zyq"));
    setenv("XDG_DATA_HOME", "/data/here/", 1);
    EXPECT_EQ(zyq::platform::app_dir(), fs::path("/data/here/zyq"));
}

TEST_F(KnownFolders, RuntimeDirIsXdgRuntimeDirWhenItIsOurs) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    auto r = zyq::platform::runtime_dir();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, root_);
    setenv("XDG_RUNTIME_DIR", (root_ / "missing").c_str(), 1);
    EXPECT_FALSE(zyq::platform::runtime_dir().ok());
    if (keep)
        setenv("XDG_RUNTIME_DIR", keep->c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(KnownFolders, PrivateDirIsCreatedOrRefusedWhenOthersCouldUseIt) {
    // Missing: created with mode 0700.
    auto made = zyq::platform::ensure_private_dir(root_ / "rt");
    ASSERT_TRUE(made.ok()) << made.error().message();
    EXPECT_EQ(fs::status(root_ / "rt").permissions(), fs::perms::owner_all);
    EXPECT_TRUE(zyq::platform::ensure_private_dir(root_ / "rt").ok());  // present and fine: kept

    // Open to others, a link to a private folder, a file: refused.
    fs::create_directory(root_ / "open");
    fs::permissions(root_ / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory_symlink(root_ / "rt", root_ / "link");
    std::ofstream(root_ / "file") << "x";
    for (const char* name : {"open", "link", "file"}) {
        auto r = zyq::platform::ensure_private_dir(root_ / name);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().message(),
                  (root_ / name).string() + " is not a private folder of this user (a directory we own, mode 0700)");
    }
    // A parent that does not exist: the system's error.
    auto r = zyq::platform::ensure_private_dir(root_ / "no" / "such");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ENOENT);
}

TEST(CurrentExe, IsTheAbsolutePathOfThisTestProgram) {
    auto r = zyq::platform::current_exe();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->is_absolute());
    EXPECT_EQ(r->filename(), "zyq_platform_tests");
    EXPECT_TRUE(fs::equivalent(*r, "/proc/self/exe"));
}

}  // namespace
