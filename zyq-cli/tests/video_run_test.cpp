/*
 * Tests for how a video preset value is chosen and for run_video_download, which runs the
 * executable named in Config with the arguments shown below. A small shell script written into a
 * temporary directory takes the place of yt-dlp. The script records the arguments it gets, so the
 * tests can check both the exact argument list and what reaches stdout. Each test captures stdout
 * around the call and then checks the result and any error chain.
 */
#include "zyq/cli/video_run.hpp"
#include "zyq/test/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using zyq::test::TempDir;
using zyq::test::read_lines;
using namespace zyq::cli;
using zyq::video::VideoPreset;
using ::testing::ElementsAre;

namespace {

// A stand-in yt-dlp that logs its arguments, talks on both outputs and fails on request.
fs::path write_fake(const fs::path& dir, bool fail) {
    fs::path p = dir / "fake-yt-dlp";
    fs::path log = dir / "args.log";
    // Each argument goes on its own line of args.log, so read_lines gives back the argument list
    // element by element. In failing mode, the stderr line is what the error text must quote.
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << log.string() << "'\n"
                     << "echo 'yt-dlp chatter on stdout'\n"
                     << (fail ? "echo 'ERROR: [generic] Unsupported URL' >&2; exit 1\n" : "exit 0\n");
    ::chmod(p.c_str(), 0755);
    return p;
}

}  // namespace

// Matching ignores case. Only 720 and 1080, each with or without a trailing p, pick a height;
// other heights, the empty value and values with surrounding spaces all fall back to Best.
TEST(VideoPresetChoice, Table) {
    struct Case { const char* value; VideoPreset preset; std::uint32_t height; };
    const Case cases[] = {
        {"720", VideoPreset::Height, 720},   {"720p", VideoPreset::Height, 720},
        {"720P", VideoPreset::Height, 720},  {"1080", VideoPreset::Height, 1080},
        {"1080P", VideoPreset::Height, 1080}, {"audio", VideoPreset::Audio, 0},
        {"AUDIO", VideoPreset::Audio, 0},    {"Worst", VideoPreset::Worst, 0},
        {"best", VideoPreset::Best, 0},      {"", VideoPreset::Best, 0},
        {"480", VideoPreset::Best, 0},       {"4k", VideoPreset::Best, 0},
        {" 720", VideoPreset::Best, 0},      {"720p ", VideoPreset::Best, 0},
    };
    for (const auto& c : cases) {
        auto choice = parse_video_preset(c.value);
        EXPECT_EQ(choice.preset, c.preset) << c.value;
        // Height is compared only for Height cases, since the other presets leave it unchecked.
        if (c.preset == VideoPreset::Height) {
            EXPECT_EQ(choice.height, c.height) << c.value;
        }
    }
}

TEST(RunVideoDownload, AnnouncesValueAsTypedAndCompletes) {
    TempDir tmp;
    Config config{tmp / "Downloads", write_fake(tmp.path(), false).string()};
    testing::internal::CaptureStdout();
    // The announcement echoes "1080P" as typed, while the format string uses the parsed height
    // 1080.
    auto r = run_video_download("http://127.0.0.1:9/watch?v=1", "1080P", std::string("http://127.0.0.1:3128"),
                                config.download_dir, config);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The program's own output never reaches the console.
    EXPECT_EQ(out, "Downloading video via yt-dlp (1080P)...\nVideo download completed.\n");
    EXPECT_THAT(read_lines(tmp / "args.log"),
                ElementsAre("--ignore-config", "--no-warnings", "-f",
                            "bestvideo[height<=1080]+bestaudio/best[height<=1080]/best", "-P",
                            (tmp / "Downloads").string(), "--no-playlist", "--proxy", "http://127.0.0.1:3128",
                            "--", "http://127.0.0.1:9/watch?v=1"));
}

// yt-dlp's stderr text follows "yt-dlp exited with error: " with its line feed kept and no causes.
TEST(RunVideoDownload, FailuresEndWithTheVideoErrorAfterTheAnnouncement) {
    TempDir tmp;
    Config failing{tmp.path(), write_fake(tmp.path(), true).string()};
    testing::internal::CaptureStdout();
    auto r = run_video_download("http://h/v", "audio", std::nullopt, tmp.path(), failing);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(out, "Downloading video via yt-dlp (audio)...\n");
    EXPECT_EQ(r.error().text(), "yt-dlp exited with error: ERROR: [generic] Unsupported URL\n");
    EXPECT_TRUE(r.error().causes().empty());

    // A name that cannot be launched gives a launch error whose single cause is the OS message.
    Config missing{tmp.path(), "zyq-no-such-yt-dlp"};
    testing::internal::CaptureStdout();
    auto m = run_video_download("http://h/v", "", std::nullopt, tmp.path(), missing);
    out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(out, "Downloading video via yt-dlp ()...\n");
    EXPECT_EQ(m.error().text(), "yt-dlp executable failed to launch: No such file or directory (os error 2)");
    EXPECT_THAT(m.error().causes(), ElementsAre("No such file or directory (os error 2)"));
}
