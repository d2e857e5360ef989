// Runs `zyq_cli info` in a clean environment with HOME and the XDG variables set or unset.
#include "zyq/test/child.hpp"
#include "zyq/test/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using zyq::test::run;
using zyq::test::RunResult;
const std::string kCli = ZYQ_CLI_BINARY;

class InfoReport : public ::testing::Test {
protected:
    // zyq_cli info with exactly the environment given (and the sanitizers' settings, which
    // change nothing it prints).
    RunResult info(const std::vector<std::string>& env) {
        std::vector<std::string> args = {"-i"};
        const auto sanitizers = zyq::test::sanitizer_settings();
        args.insert(args.end(), sanitizers.begin(), sanitizers.end());
        args.insert(args.end(), env.begin(), env.end());
        args.push_back(kCli);
        args.push_back("info");
        return run("/usr/bin/env", args);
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
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, report(".", "./zyq"));
    EXPECT_EQ(r.err, "");
}

TEST_F(InfoReport, HomeWithAndWithoutDownloads) {
    const std::string home = root_.string();
    EXPECT_EQ(info({"HOME=" + home}).out, report(".", home + "/.local/share/zyq"));
    fs::create_directory(root_ / "Downloads");
    EXPECT_EQ(info({"HOME=" + home}).out, report(home + "/Downloads", home + "/.local/share/zyq"));
}

TEST_F(InfoReport, XdgVariablesWin) {
    const std::string home = root_.string();
    fs::create_directories(root_ / "cfg");
    fs::create_directories(root_ / "Downloads");
    fs::create_directories(root_ / "Get");
    std::ofstream(root_ / "cfg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Get\"\n";
    auto r = info({"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/cfg", "XDG_DATA_HOME=/data/"});
    EXPECT_EQ(r.out, report(home + "/Get", "/data/zyq"));
}

TEST_F(InfoReport, UnshowableBytesBecomeReplacementCharacters) {
    const fs::path home = root_ / "h\xFF";
    fs::create_directories(home / "Downloads");
    auto r = info({"HOME=" + home.string()});
    const std::string shown = root_.string() + "/h\xEF\xBF\xBD";
    EXPECT_EQ(r.out, report(shown + "/Downloads", shown + "/.local/share/zyq"));
}

TEST_F(InfoReport, NoColorDoesNotChangeTheReport) {
    EXPECT_EQ(info({"NO_COLOR=1"}).out, info({"NO_COLOR="}).out);
}

TEST_F(InfoReport, UnwritableStandardOutputIsAFatalStop) {
    const auto r = run("/bin/sh", {"-c", "exec \"$0\" info >/dev/full", kCli});
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find("No space left on device (os error 28)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Error: "), std::string::npos);
}

}  // namespace
