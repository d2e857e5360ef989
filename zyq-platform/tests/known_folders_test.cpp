#include "zyq/platform/known_folders.hpp"

#include "zyq/test/files.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using zyq::platform::downloads_dir;
using zyq::platform::join;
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

TEST(Join, AddsOneSlashOnly) {
    EXPECT_EQ(join(".", "zyq").string(), "./zyq");
    EXPECT_EQ(join("/data/", "zyq").string(), "/data/zyq");
    EXPECT_EQ(join("/data", "zyq").string(), "/data/zyq");
}

}  // namespace
