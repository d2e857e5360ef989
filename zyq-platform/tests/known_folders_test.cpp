#include "zyq/platform/known_folders.hpp"

#include "zyq/test/files.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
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

// The runtime folder's choice over a fixture: "run" stands for /run/user, "tmp" for /tmp, and
// "shared" for a folder that every user may write to.
class RuntimeDir : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(run_);
        fs::create_directories(tmp_);
        make_dir(shared_, 01777);
    }
    static void make_dir(const fs::path& p, mode_t mode) {
        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);  // not cut by the umask
    }
    zyq::Result<zyq::platform::OpenFolder, zyq::platform::IoError> choose(std::optional<std::string_view> xdg) {
        return zyq::platform::open_runtime_dir(xdg, run_, tmp_);
    }
    // With XDG_RUNTIME_DIR unset, the choice fails with a text that starts with `prefix`.
    void expect_refused_unset(const std::string& prefix) {
        auto r = choose(std::nullopt);
        ASSERT_FALSE(r.ok()) << prefix;
        EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
    }
    // The folder that the descriptor holds is the one at `p`.
    static void expect_holds(const zyq::platform::OpenFolder& f, const fs::path& p) {
        struct stat held {}, at {};
        ASSERT_EQ(::fstat(f.fd.get(), &held), 0);
        ASSERT_EQ(::stat(p.c_str(), &at), 0) << p;
        EXPECT_EQ(held.st_ino, at.st_ino) << p;
        EXPECT_EQ(held.st_dev, at.st_dev) << p;
    }
    const zyq::test::TempDir dir_{"zyq-rt"};
    const std::string uid_ = std::to_string(::geteuid());
    const fs::path run_ = dir_.path() / "run";
    const fs::path tmp_ = dir_.path() / "tmp";
    const fs::path shared_ = dir_.path() / "shared";
    const fs::path run_uid_ = run_ / uid_;
    const fs::path tmp_uid_ = tmp_ / ("zyq-" + uid_);
};

TEST_F(RuntimeDir, XdgRuntimeDirThenRunUserThenTmp) {
    make_dir(run_uid_, 0700);
    make_dir(tmp_uid_, 0700);
    const fs::path xdg = dir_.path() / "xdg";
    make_dir(xdg, 0700);
    // The user may point XDG_RUNTIME_DIR at a link: the folder it leads to is checked and used.
    const fs::path xdg_link = dir_.path() / "xdg-link";
    fs::create_directory_symlink(xdg, xdg_link);
    struct Case {
        std::optional<std::string_view> xdg;
        fs::path chosen;
        fs::path held;
    };
    const std::string xdg_text = xdg.string(), xdg_link_text = xdg_link.string();
    const Case cases[] = {
        {xdg_text, xdg, xdg},
        {xdg_link_text, xdg_link, xdg},
        {std::nullopt, run_uid_, run_uid_},
        {"", run_uid_, run_uid_},         // empty counts as unset
        {"rel/xdg", run_uid_, run_uid_},  // so does a relative path
    };
    for (const auto& c : cases) {
        auto r = choose(c.xdg);
        ASSERT_TRUE(r.ok()) << (c.xdg ? *c.xdg : "(unset)") << ": " << r.error().message();
        EXPECT_EQ(r->path, c.chosen);
        expect_holds(*r, c.held);
    }
    // No /run/user/<uid> (as where no session manager runs): the folder under /tmp.
    ASSERT_EQ(::rmdir(run_uid_.c_str()), 0);
    auto r = choose(std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->path, tmp_uid_);
    // Neither: the application is not running, and nothing is created.
    ASSERT_EQ(::rmdir(tmp_uid_.c_str()), 0);
    r = choose(std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(tmp_uid_));
    // XDG_RUNTIME_DIR set to a folder that is not there: the system's text.
    r = choose((dir_.path() / "missing").string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
}

TEST_F(RuntimeDir, TheFolderHeldIsTheOneCheckedWhateverIsPutAtItsPathLater) {
    const fs::path xdg = dir_.path() / "xdg";
    make_dir(xdg, 0700);
    auto r = choose(xdg.string());
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Someone moves the folder away and puts one of theirs in its place.
    ASSERT_EQ(::rename(xdg.c_str(), (dir_.path() / "moved").c_str()), 0);
    fs::create_directory_symlink(shared_, xdg);
    expect_holds(*r, dir_.path() / "moved");
    const auto inside = zyq::platform::open_fd_at(r->fd.get(), "made", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(inside.ok()) << inside.error().message();
    EXPECT_TRUE(fs::exists(dir_.path() / "moved" / "made"));
    EXPECT_FALSE(fs::exists(shared_ / "made"));
}

TEST_F(RuntimeDir, AFolderOthersCouldWriteToIsRefusedWithTheReason) {
    const fs::path shared_link = dir_.path() / "shared-link";
    const fs::path file = dir_.path() / "file";
    const fs::path open = dir_.path() / "open";
    fs::create_directory_symlink(shared_, shared_link);
    std::ofstream(file) << "x";
    make_dir(open, 0750);
    const std::string not_private = " is not a private folder of this user (owner uid " + uid_;
    struct Case {
        fs::path xdg;
        std::string message;
    };
    const Case cases[] = {
        {shared_, shared_.string() + not_private + ", mode 1777; it must be ours, mode 0700)"},
        {open, open.string() + not_private + ", mode 0750; it must be ours, mode 0700)"},
        // Followed, and the folder it leads to refused: the text names the path the user gave.
        {shared_link, shared_link.string() + not_private + ", mode 1777; it must be ours, mode 0700)"},
        {file, file.string() + " is not a folder"},
    };
    for (const auto& c : cases) {
        auto r = choose(c.xdg.string());
        ASSERT_FALSE(r.ok()) << c.xdg;
        EXPECT_EQ(r.error().message(), c.message);
    }

    // The same test for the folders found without XDG_RUNTIME_DIR: a bad one is refused, not
    // skipped, and a link there is refused even when it leads to a private folder of ours.
    make_dir(dir_.path() / "private", 0700);
    for (const fs::path& target : {shared_, dir_.path() / "private"}) {
        fs::create_directory_symlink(target, run_uid_);
        expect_refused_unset(run_uid_.string() +
                             " is a symbolic link, not a private folder of this user (ours, mode 0700)");
        fs::remove(run_uid_);
        fs::create_directory_symlink(target, tmp_uid_);
        expect_refused_unset(tmp_uid_.string() + " is a symbolic link");
        fs::remove(tmp_uid_);
    }
    make_dir(tmp_uid_, 0755);
    expect_refused_unset(tmp_uid_.string() + not_private + ", mode 0755");
    if (::geteuid() == 0) {  // a private folder of another user
        ASSERT_EQ(::chmod(tmp_uid_.c_str(), 0700), 0);
        ASSERT_EQ(::chown(tmp_uid_.c_str(), 65534, 65534), 0);
        expect_refused_unset(tmp_uid_.string() + " is not a private folder of this user (owner uid 65534, mode 0700");
    }
}

TEST(CurrentExe, IsTheAbsolutePathOfThisTestProgram) {
    auto r = zyq::platform::current_exe();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->is_absolute());
    EXPECT_EQ(r->filename(), "zyq_platform_tests");
    EXPECT_TRUE(fs::equivalent(*r, "/proc/self/exe"));
}

}  // namespace
