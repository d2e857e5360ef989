/*
 * Tests argument building, error texts and running the program. The argument tests compare whole
 * ordered lists. The DownloadVideo fixture writes a shell script named yt-dlp into a temporary
 * folder and puts that folder first on PATH. Each test picks the script's behaviour through
 * FAKE_MODE, then compares what the script logged with the list ytdlp_arguments builds.
 */
#include "zyq/video/video.hpp"
#include "zyq/test/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using zyq::test::TempDir;
using zyq::test::read_lines;
using namespace zyq::video;
using ::testing::ElementsAreArray;

namespace {

// A stand-in for yt-dlp: records its arguments one per line in $FAKE_LOG, then behaves as
// $FAKE_MODE says (ok, fail, flood, flood-fail, badutf8, stdin: copies its input to $FAKE_LOG.stdin).
fs::path write_fake_ytdlp(const fs::path& dir) {
    // The name must be exactly "yt-dlp" so that the PATH lookup of "yt-dlp" finds this script
    // first.
    fs::path p = dir / "yt-dlp";
    // Each argument is logged on its own line, so an argument containing spaces stays one line.
    // Logging happens before the mode is read, so every mode records its arguments. An unset or
    // unknown mode falls through to exit 0. flood-fail's standard error is exactly 2,000,000
    // bytes.
    std::ofstream(p) << R"(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a"; done > "$FAKE_LOG"
case "$FAKE_MODE" in
  fail) echo "out text"; echo "ERROR: Unsupported URL: x" >&2; exit 1 ;;
  flood) head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; exit 0 ;;
  flood-fail) head -c 3000000 /dev/zero; yes e | head -c 2000000 >&2; exit 2 ;;
  badutf8) printf 'bad \377 byte' >&2; exit 1 ;;
  stdin) cat > "$FAKE_LOG.stdin" ;;
esac
echo "[download] 100%"
exit 0
)";
    ::chmod(p.c_str(), 0755);
    // The mode bits make the script executable; without them it could not be started.
    return p;
}

}  // namespace

// Only the Height cases read height. The proxy pair lands between "--no-playlist" and "--", and
// "URL" is always last.
TEST(VideoArguments, PresetTableProxyAndUrlLast) {
    struct Case {
        VideoRequest request;
        std::vector<std::string> expected;
    };
    const fs::path folder = "/dl/videos";
    const Case cases[] = {
        {{std::nullopt, VideoPreset::Best, 0},
         {"--ignore-config", "--no-warnings", "-f", "bestvideo+bestaudio/best", "-P", "/dl/videos", "--no-playlist",
          "--", "URL"}},
        {{std::nullopt, VideoPreset::Worst, 0},
         {"--ignore-config", "--no-warnings", "-f", "worst", "-P", "/dl/videos", "--no-playlist", "--", "URL"}},
        {{std::string("socks5://127.0.0.1:1080"), VideoPreset::Height, 720},
         {"--ignore-config", "--no-warnings", "-f", "bestvideo[height<=720]+bestaudio/best[height<=720]/best", "-P",
          "/dl/videos", "--no-playlist", "--proxy", "socks5://127.0.0.1:1080", "--", "URL"}},
        {{std::nullopt, VideoPreset::Height, 1080},
         {"--ignore-config", "--no-warnings", "-f", "bestvideo[height<=1080]+bestaudio/best[height<=1080]/best", "-P",
          "/dl/videos", "--no-playlist", "--", "URL"}},
        {{std::nullopt, VideoPreset::Audio, 0},
         {"--ignore-config", "--no-warnings", "-f", "bestaudio/best", "-P", "/dl/videos", "-x", "--audio-format", "mp3",
          "--no-playlist", "--", "URL"}},
    };
    for (const auto& c : cases) EXPECT_THAT(ytdlp_arguments("URL", folder, c.request), ElementsAreArray(c.expected));
}

TEST(VideoArguments, HostileUrlAndFolderStayValues) {
    // A URL that looks like an option comes after "--"; a folder that is not UTF-8 is shown lossily.
    auto args = ytdlp_arguments("--exec=rm -rf ~", fs::path("/tmp/bad\xff" "dir"), VideoRequest{});
    // This guard makes the index arithmetic below valid.
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[args.size() - 2], "--");
    EXPECT_EQ(args.back(), "--exec=rm -rf ~");
    // A default VideoRequest is Best with no proxy, so indices 0 to 5 are the two flags, "-f", the
    // selector, "-P" and the folder. The invalid byte comes back replaced, with "dir" intact.
    EXPECT_EQ(args[5], "/tmp/bad\xef\xbf\xbd" "dir");
}

TEST(VideoErrorTest, TextsAndChains) {
    auto spawn = VideoError::spawn(zyq::platform::IoError::from_errno(ENOENT));
    // The message wraps the IoError text, which ends with the numeric errno in parentheses.
    EXPECT_EQ(spawn.message(), "yt-dlp executable failed to launch: No such file or directory (os error 2)");
    EXPECT_THAT(spawn.chain().causes(), ElementsAreArray({"No such file or directory (os error 2)"}));

    auto failed = VideoError::process_failed("ERROR: nope\n");
    EXPECT_EQ(failed.message(), "yt-dlp exited with error: ERROR: nope\n");
    // The trailing newline from the process text is kept in the message, and ProcessFailed
    // contributes no cause.
    EXPECT_TRUE(failed.chain().causes().empty());
}

class DownloadVideo : public ::testing::Test {
protected:
    // PATH is saved before it is changed; an unset PATH is saved as an empty string. The temporary
    // folder is prepended so the script shadows any real yt-dlp.
    void SetUp() override {
        fake_ = write_fake_ytdlp(tmp_.path());
        log_ = tmp_ / "args.log";
        ::setenv("FAKE_LOG", log_.c_str(), 1);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (tmp_.path().string() + ":" + old_path_).c_str(), 1);
    }
    // Restores PATH and clears FAKE_MODE, so the next test starts from the saved environment.
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("FAKE_MODE");
    }
    TempDir tmp_;
    fs::path fake_, log_;
    std::string old_path_;
};

TEST_F(DownloadVideo, RunsProgramFoundOnPathWithSeparateArguments) {
    ::setenv("FAKE_MODE", "ok", 1);
    // The proxy, URL and folder each contain a space, and the URL starts with "-v". If any of them
    // were split or parsed as an option, the logged lines would differ.
    VideoRequest req{std::string("http://127.0.0.1:9/p x"), VideoPreset::Audio, 0};
    auto r = download_video("yt-dlp", "-v http://h/a b", tmp_ / "out dir", req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The expected list comes from the same function, so this checks that arguments arrive
    // one-to-one, not what they contain.
    EXPECT_THAT(read_lines(log_), ElementsAreArray(ytdlp_arguments("-v http://h/a b", tmp_ / "out dir", req)));
}

TEST_F(DownloadVideo, FailureCarriesStandardErrorUntrimmed) {
    ::setenv("FAKE_MODE", "fail", 1);
    auto r = download_video("yt-dlp", "http://h/v", tmp_.path(), VideoRequest{});
    ASSERT_FALSE(r.ok());
    // "out text" went to standard output and is absent. Only standard error is kept, with its
    // newline.
    EXPECT_EQ(r.error().message(), "yt-dlp exited with error: ERROR: Unsupported URL: x\n");

    ::setenv("FAKE_MODE", "badutf8", 1);
    auto bad = download_video("yt-dlp", "http://h/v", tmp_.path(), VideoRequest{});
    ASSERT_FALSE(bad.ok());
    // Byte \377 is not valid UTF-8 and is replaced in the text.
    EXPECT_EQ(bad.error().message(), "yt-dlp exited with error: bad \xef\xbf\xbd byte");
}

TEST_F(DownloadVideo, LargeOutputOnBothPipesDoesNotBlock) {
    ::setenv("FAKE_MODE", "flood", 1);
    // The script writes 3,000,000 bytes to each stream, so this returns only if both streams are
    // drained while the child runs.
    EXPECT_TRUE(download_video("yt-dlp", "http://h/v", tmp_.path(), VideoRequest{}).ok());

    ::setenv("FAKE_MODE", "flood-fail", 1);
    auto r = download_video("yt-dlp", "http://h/v", tmp_.path(), VideoRequest{});
    ASSERT_FALSE(r.ok());
    const auto* failed = r.error().get<VideoError::ProcessFailed>();
    ASSERT_NE(failed, nullptr);
    // All 2,000,000 bytes of standard error are kept, with no truncation.
    EXPECT_EQ(failed->text.size(), 2000000u);
}

// The program can ask the user: it reads our standard input, not an empty one.
TEST_F(DownloadVideo, ProgramReadsOurStandardInput) {
    ::setenv("FAKE_MODE", "stdin", 1);
    zyq::test::write_file(tmp_ / "answer.txt", "my answer\n");
    // File descriptor 0 is saved, pointed at the answer file, and restored before any assertion
    // can return early. This way the child inherits the file, and later tests get the original
    // input back.
    const int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    const int in = ::open((tmp_ / "answer.txt").c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    ::dup2(in, 0);
    ::close(in);
    auto r = download_video("yt-dlp", "http://h/v", tmp_.path(), VideoRequest{});
    ::dup2(saved, 0);
    ::close(saved);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // In stdin mode the script copies its input here, so this shows the child read the file
    // through descriptor 0.
    EXPECT_EQ(zyq::test::read_file(log_.string() + ".stdin"), "my answer\n");
}

TEST_F(DownloadVideo, MissingProgramIsSpawnError) {
    // No such name exists on PATH, so this fails at launch and yields Spawn, not ProcessFailed.
    auto r = download_video("zyq-no-such-program", "http://h/v", tmp_.path(), VideoRequest{});
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().get<VideoError::Spawn>(), nullptr);
    EXPECT_EQ(r.error().message(), "yt-dlp executable failed to launch: No such file or directory (os error 2)");
}
