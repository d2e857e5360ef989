// Runs `zyq_cli info` in a clean environment with HOME and the XDG variables set or unset.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "zyq/cli/commands.hpp"
#include "zyq/platform/process.hpp"
#include "zyq/test/files.hpp"

namespace {

namespace fs = std::filesystem;

class InfoReport : public ::testing::Test {
protected:
    // zyq_cli info with exactly the environment given.
    zyq::platform::ProcessOutput info(const std::vector<std::string>& env) {
        std::vector<std::string> args = {"-i"};
        args.insert(args.end(), env.begin(), env.end());
        args.push_back(ZYQ_CLI_BINARY);
        args.push_back("info");
        auto r = zyq::platform::run_process("env", args);
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : zyq::platform::ProcessOutput{};
    }

    static std::string report(const std::string& downloads, const std::string& data) {
        return "Zyqora v0.1.0\n"
               "  Website: https://zyqora.example\n"
               "  Default download dir: " + downloads + "\n"
               "  Data dir: " + data + "\n"
               "  Config dir: " + data + "\n";
    }

    const zyq::test::TempDir tmp_{"zyq-info"};
    const fs::path root_ = tmp_.path();
};

TEST_F(InfoReport, NothingResolvedShowsTheCurrentFolder) {
    auto r = info({});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text, report(".", "./zyq"));
    EXPECT_EQ(r.stderr_text, "");
}

TEST_F(InfoReport, HomeWithAndWithoutDownloads) {
    const std::string home = root_.string();
    EXPECT_EQ(info({"HOME=" + home}).stdout_text, report(".", home + "/.local/share/zyq"));
    fs::create_directory(root_ / "Downloads");
    EXPECT_EQ(info({"HOME=" + home}).stdout_text, report(home + "/Downloads", home + "/.local/share/zyq"));
}

TEST_F(InfoReport, XdgVariablesWin) {
    const std::string home = root_.string();
    fs::create_directories(root_ / "cfg");
    fs::create_directories(root_ / "Downloads");
    fs::create_directories(root_ / "Get");
    std::ofstream(root_ / "cfg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Get\"\n";
    auto r = info({"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/cfg", "XDG_DATA_HOME=/data/"});
    EXPECT_EQ(r.stdout_text, report(home + "/Get", "/data/zyq"));
}

TEST_F(InfoReport, UnshowableBytesBecomeReplacementCharacters) {
    const fs::path home = root_ / "h\xFF";
    fs::create_directories(home / "Downloads");
    auto r = info({"HOME=" + home.string()});
    const std::string shown = root_.string() + "/h\xEF\xBF\xBD";
    EXPECT_EQ(r.stdout_text, report(shown + "/Downloads", shown + "/.local/share/zyq"));
}

TEST_F(InfoReport, NoColorDoesNotChangeTheReport) {
    EXPECT_EQ(info({"NO_COLOR=1"}).stdout_text, info({"NO_COLOR="}).stdout_text);
}

TEST_F(InfoReport, UnwritableStandardOutputIsAFatalStop) {
    auto r = zyq::platform::run_process("sh", {"-c", "exec \"$0\" info >/dev/full", ZYQ_CLI_BINARY});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, 101);
    EXPECT_NE(r->stderr_text.find("No space left on device (os error 28)"), std::string::npos) << r->stderr_text;
    EXPECT_EQ(r->stderr_text.find("Error: "), std::string::npos);
}

TEST(Config, DefaultsAreBuiltAfreshFromTheFolders) {
    auto c = zyq::cli::default_config();
    EXPECT_EQ(c.ytdlp_path, "yt-dlp");
    EXPECT_FALSE(c.download_dir.empty());
}

}  // namespace
