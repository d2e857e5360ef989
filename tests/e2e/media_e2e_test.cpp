// `zyq_cli get` end to end on the video and BitTorrent paths. The BitTorrent runs use the
// engine's defaults, so they run inside a private network namespace.
#include "zyq/test/child.hpp"
#include "zyq/test/files.hpp"
#include "zyq/test/http_server.hpp"
#include "zyq/test/netns.hpp"
#include "zyq/test/torrent_seeder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <cstdlib>
#include <fstream>
#include <sstream>

#ifndef ZYQ_CLI_BINARY
#error "ZYQ_CLI_BINARY must name the built zyq_cli"
#endif

namespace fs = std::filesystem;
using zyq::test::TempDir;
using zyq::test::read_file;
using zyq::test::read_lines;
using ::testing::ElementsAre;

namespace {

// Byte i is (i * 17 + 3) % 251, so i = 0 gives 3, i = 1 gives 20 and i = 15 gives 258 % 251 = 7.
// The sequence repeats only every 251 bytes, so data placed at a wrong offset that is not a
// multiple of 251 compares unequal.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 17 + 3) % 251);
    return s;
}

// No proxy from the environment, and a private home for yt-dlp.
void isolate_environment(const fs::path& home) {
    // Both spellings are cleared because programs read either one; a proxy left set would send
    // loopback traffic away from the test's servers.
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        ::unsetenv(v);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_CACHE_HOME");
}

// Runs the built zyq_cli; a run that hangs is ended after two minutes (status 124).
zyq::test::RunResult zyq_cli(const std::vector<std::string>& args) {
    // timeout takes its seconds first and the program path next, and the remaining arguments reach
    // zyq_cli unchanged.
    std::vector<std::string> full = {"120", ZYQ_CLI_BINARY};
    full.insert(full.end(), args.begin(), args.end());
    return zyq::test::run("/usr/bin/timeout", full);
}

// One file entry, its first field default-constructed, holds all the content.
zyq::test::TorrentSpec single_file(std::string name, std::string content) {
    zyq::test::TorrentSpec spec;
    spec.name = std::move(name);
    spec.files = {{{}, std::move(content)}};
    return spec;
}

}  // namespace

TEST(GetTorrent, MagnetFromLoopbackSeeder) {
    ZYQ_RUN_IN_PRIVATE_NETNS();
    TempDir tmp;
    isolate_environment(tmp.path());
    // 150000 bytes / 1024 = 146.48 KiB, the figure the final progress line must show.
    std::string content = pattern(150000);
    zyq::test::TorrentSeeder seeder(tmp / "seed", single_file("album.flac", content));

    auto run = zyq_cli({"get", seeder.magnet(), "-o", (tmp / "out").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Each progress update starts with \r, so a terminal redraws one line in place while the
    // captured output keeps every update.
    EXPECT_TRUE(run.out.starts_with("Starting BitTorrent download...\n\rTorrent: ")) << run.out;
    // The last update is padded with spaces to cover longer earlier text and is closed by a
    // newline before the completion line.
    EXPECT_TRUE(run.out.ends_with("\rTorrent: 146.48 KiB / 146.48 KiB   \nTorrent completed.\n"))
        << run.out;
    EXPECT_EQ(read_file(tmp / "out" / "album.flac"), content);
}

// The URL ends in ".Torrent", so this passes only if the suffix is matched regardless of case.
TEST(GetTorrent, TorrentUrlInMixedCaseWithLoopbackTracker) {
    ZYQ_RUN_IN_PRIVATE_NETNS();
    TempDir tmp;
    isolate_environment(tmp.path());
    zyq::test::HttpServer server;
    std::string content = pattern(90000);
    auto spec = single_file("image.iso", content);
    // The same loopback server acts as the tracker, so the peer is found through the announce
    // reply rather than a magnet.
    spec.trackers = {server.url("/announce")};
    zyq::test::TorrentSeeder seeder(tmp / "seed", spec);
    server.add_file("/image.Torrent", seeder.torrent_file());
    server.add_file("/announce", seeder.tracker_reply());

    auto run = zyq_cli({"get", server.url("/image.Torrent"), "-o", (tmp / "out").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with("\nTorrent completed.\n")) << run.out;
    EXPECT_EQ(read_file(tmp / "out" / "image.iso"), content);
}

TEST(GetTorrent, ErrorStateEndsWithEngineTextAndStatusOne) {
    ZYQ_RUN_IN_PRIVATE_NETNS();
    TempDir tmp;
    isolate_environment(tmp.path());
    zyq::test::TorrentSeeder seeder(tmp / "seed", single_file("x.bin", pattern(40000)));
    fs::path blocker = tmp / "blocker";
    // A regular file at the output path means the output folder cannot be created there, which
    // forces the engine's error state.
    std::ofstream(blocker) << "x";

    auto run = zyq_cli({"get", seeder.magnet(), "-o", blocker.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
    // The message must be the engine's own text alone, without a wrapper phrase and without a
    // cause chain.
    EXPECT_EQ(run.err.find("torrent session error"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Caused by"), std::string::npos) << run.err;
}

// A file of the torrent's name already in the output folder: one longer than the torrent
// (every piece passes its check), and a link to a file outside the folder. Either way the run
// ends with the torrent's bytes in a regular file there and the outside file as it was.
TEST(GetTorrent, LongerFileIsCutAndLinkIsReplacedNotWrittenThrough) {
    ZYQ_RUN_IN_PRIVATE_NETNS();
    struct Case { bool link; const char* what; };
    for (const Case c : {Case{false, "longer file"}, Case{true, "link outside"}}) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        isolate_environment(tmp.path());
        std::string content = pattern(300000);
        zyq::test::TorrentSeeder seeder(tmp / "seed", single_file("disk.img", content));
        fs::path out = tmp / "out";
        fs::create_directories(out);
        fs::path outside = tmp / "notes.txt";
        std::ofstream(outside, std::ios::binary) << "twenty bytes, mine.\n";
        if (c.link)
            fs::create_symlink(outside, out / "disk.img");
        else
            std::ofstream(out / "disk.img", std::ios::binary) << content << std::string(27, 'x');

        auto run = zyq_cli({"get", seeder.magnet(), "-o", out.string()});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.out.ends_with("\nTorrent completed.\n")) << run.out;
        EXPECT_FALSE(fs::is_symlink(out / "disk.img"));
        std::string got = read_file(out / "disk.img");
        EXPECT_EQ(got.size(), content.size());
        EXPECT_TRUE(got == content);  // compared as a flag: a mismatch would fill the log
        // "twenty bytes, mine.\n" is exactly 20 bytes; any other size means the link was written
        // through.
        EXPECT_EQ(fs::file_size(outside), 20u);
        EXPECT_EQ(read_file(outside).substr(0, 20), "twenty bytes, mine.\n");
    }
}

// Two runs of one torrent into one folder: while the first holds the torrent's files (its
// .torrent names no peer, so it waits there), a second run fails at once and writes nothing;
// once the first is gone, a run completes.
TEST(GetTorrent, SecondRunOfOneOutputFailsWhileTheFirstRuns) {
    ZYQ_RUN_IN_PRIVATE_NETNS();
    TempDir tmp;
    isolate_environment(tmp.path());
    std::string content = pattern(200000);
    zyq::test::TorrentSeeder seeder(tmp / "seed", single_file("take.wav", content));
    fs::path torrent = tmp / "take.torrent";
    std::ofstream(torrent, std::ios::binary) << seeder.torrent_file();
    fs::path out = tmp / "out";
    fs::path target = out / "take.wav";

    // The saved .torrent names no peer, so this child never finishes and keeps its hold on
    // take.wav until it is killed.
    zyq::test::Child first(ZYQ_CLI_BINARY, {"get", torrent.string(), "-o", out.string()});
    // The first run holds the file once this process can no longer lock it.
    ASSERT_TRUE(zyq::test::eventually([&] {
        // Opening fails until the first run has created the file, and the check then simply
        // returns false and is tried again.
        int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        // EWOULDBLOCK from a non-blocking exclusive flock means another open file holds the lock;
        // if this process gets the lock, it is dropped at close.
        bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        return held;
    }));

    auto second = zyq_cli({"get", seeder.magnet(), "-o", out.string()});
    EXPECT_EQ(second.status, 1) << second.out;
    EXPECT_EQ(second.err, "Error: I/O error: another run is downloading " + target.string() + "\n");
    // Still 0 bytes, because the second run wrote nothing and the first run had no peer to fetch
    // from.
    EXPECT_EQ(fs::file_size(target), 0u);

    // SIGKILL allows no cleanup; the kernel releases the flock when the killed process's
    // descriptors close, which is what lets the third run proceed.
    first.signal(SIGKILL);
    first.wait();
    auto third = zyq_cli({"get", seeder.magnet(), "-o", out.string()});
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_TRUE(third.out.ends_with("\nTorrent completed.\n")) << third.out;
    std::string got = read_file(target);
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
}

class GetVideo : public ::testing::Test {
protected:
    void SetUp() override {
        isolate_environment(tmp_.path());
        // getenv can return null, so an empty string is stored instead; TearDown restores this
        // value because the tests change the process-wide PATH.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        fs::create_directories(tmp_ / "bin");
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
    // Puts a fake yt-dlp that logs its arguments first on PATH.
    void install_fake() {
        fs::path p = tmp_ / "bin" / "yt-dlp";
        // The script writes each argument on its own line to args.log, then prints "never shown"
        // and exits 0. The exact expected stdout in the tests proves that zyq_cli does not pass
        // the child's output through.
        std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                         << (tmp_ / "args.log").string() << "'\necho 'never shown'\nexit 0\n";
        ::chmod(p.c_str(), 0755);
        ::setenv("PATH", ((tmp_ / "bin").string() + ":" + old_path_).c_str(), 1);
    }
    TempDir tmp_;
    std::string old_path_;
};

// The input is a magnet link, yet --video must route it to yt-dlp instead of BitTorrent.
TEST_F(GetVideo, VideoOptionWinsOverMagnetAndPassesPresetProxyAndUrl) {
    install_fake();
    std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
    auto run = zyq_cli({"get", "--video", "720", "--proxy", "socks5://127.0.0.1:1080", "-o",
                        (tmp_ / "v").string(), magnet});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Downloading video via yt-dlp (720)...\nVideo download completed.\n");
    // The preset 720 becomes a height-capped format selector, and "--" comes before the URL so
    // that yt-dlp cannot take it as an option.
    EXPECT_THAT(read_lines(tmp_ / "args.log"),
                ElementsAre("--ignore-config", "--no-warnings", "-f",
                            "bestvideo[height<=720]+bestaudio/best[height<=720]/best", "-P",
                            (tmp_ / "v").string(), "--no-playlist", "--proxy", "socks5://127.0.0.1:1080", "--",
                            magnet));
}

TEST_F(GetVideo, MissingProgramEndsWithSpawnErrorAndCause) {
    ::setenv("PATH", (tmp_ / "bin").c_str(), 1);
    // Port 9 is never contacted because the launch fails first.
    auto run = zyq_cli({"get", "--video", "best", "-o", tmp_.path().string(), "http://127.0.0.1:9/v"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Downloading video via yt-dlp (best)...\n");
    EXPECT_EQ(run.err,
              "Error: yt-dlp executable failed to launch: No such file or directory (os error 2)\n\n"
              "Caused by:\n    No such file or directory (os error 2)\n");
}

// install_fake is not called, so the real yt-dlp found on PATH downloads from the loopback server.
TEST_F(GetVideo, RealYtDlpFromLoopbackServer) {
    std::string media = pattern(30000);
    zyq::test::HttpServer server;
    zyq::test::FileOptions opts;
    opts.content_type = "video/mp4";
    server.add_file("/talk.mp4", media, opts);

    fs::path out = tmp_ / "videos";
    fs::create_directories(out);
    auto run = zyq_cli({"get", "--video", "best", "-o", out.string(), server.url("/talk.mp4")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Downloading video via yt-dlp (best)...\nVideo download completed.\n");
    std::vector<fs::path> files;
    // yt-dlp picks the file name itself, so the test takes the only entry in the folder instead of
    // assuming a name.
    for (const auto& e : fs::directory_iterator(out)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read_file(files[0]), media);
}
