// run_torrent_download starts the engine with its defaults (DHT, UPnP, NAT-PMP, LSD), so every
// test here runs inside a private network namespace with only the loopback interface.
#include "zyq/cli/torrent_run.hpp"

#include "zyq/test/files.hpp"
#include "zyq/test/http_server.hpp"
#include "zyq/test/netns.hpp"
#include "zyq/test/torrent_seeder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using zyq::test::TempDir;
using zyq::test::read_file;
using namespace zyq::cli;

namespace {

// Builds deterministic content whose bytes change with their position, so a misplaced piece fails
// the comparison.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + 5) % 253);
    return s;
}

// Builds a spec with the given name and a single file entry holding the content.
zyq::test::TorrentSpec single_file(std::string name, std::string content) {
    zyq::test::TorrentSpec spec;
    spec.name = std::move(name);
    spec.files = {{{}, std::move(content)}};
    return spec;
}

// The loopback servers are reached directly, whatever proxy the environment names.
void clear_proxy_env() {
    // Both spellings are removed, since clients may read either one.
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        ::unsetenv(v);
}

struct Run {
    zyq::Result<void, zyq::ErrorChain> result;
    std::string out;
};

// Captures stdout around the call so tests can compare the exact console text.
Run run(const std::string& url, const fs::path& output) {
    testing::internal::CaptureStdout();
    auto r = run_torrent_download(url, output);
    return {std::move(r), testing::internal::GetCapturedStdout()};
}

}  // namespace

TEST(RunTorrentDownload, MagnetFromLoopbackSeederWithConsoleLines) {
    ZYQ_RUN_IN_PRIVATE_NETNS();
    TempDir tmp;
    std::string content = pattern(300000);
    zyq::test::TorrentSeeder seeder(tmp / "seed", single_file("movie.bin", content));

    // The leading spaces in the source are accepted.
    auto r = run("  " + seeder.magnet(), tmp / "out");
    ASSERT_TRUE(r.result.ok()) << r.result.error().text();
    EXPECT_TRUE(r.out.starts_with("Starting BitTorrent download...\n\rTorrent: ")) << r.out;
    // 300000 bytes is 292.96875 KiB, printed as 292.97. The full-size line comes just before the
    // completion text.
    EXPECT_TRUE(r.out.ends_with("\rTorrent: 292.97 KiB / 292.97 KiB   \nTorrent completed.\n")) << r.out;
    EXPECT_EQ(read_file(tmp / "out" / "movie.bin"), content);
}

TEST(RunTorrentDownload, TorrentUrlWithLoopbackTracker) {
    ZYQ_RUN_IN_PRIVATE_NETNS();
    clear_proxy_env();
    TempDir tmp;
    zyq::test::HttpServer server;
    std::string content = pattern(70000);
    auto spec = single_file("pkg.tar", content);
    spec.trackers = {server.url("/announce")};
    zyq::test::TorrentSeeder seeder(tmp / "seed", spec);
    // The upper-case .TORRENT suffix is still taken as a torrent file.
    server.add_file("/dl/Pkg.TORRENT", seeder.torrent_file());
    server.add_file("/announce", seeder.tracker_reply());

    auto r = run(server.url("/dl/Pkg.TORRENT"), tmp / "out");
    ASSERT_TRUE(r.result.ok()) << r.result.error().text();
    // 70000 bytes is 68.359375 KiB, printed as 68.36.
    EXPECT_TRUE(r.out.ends_with("\rTorrent: 68.36 KiB / 68.36 KiB   \nTorrent completed.\n")) << r.out;
    EXPECT_EQ(read_file(tmp / "out" / "pkg.tar"), content);
}

TEST(RunTorrentDownload, SourceErrorsEndWithTorrentErrorChains) {
    ZYQ_RUN_IN_PRIVATE_NETNS();
    TempDir tmp;

    // A source of white space alone fails with no causes, after only the start line.
    auto empty = run(" \t ", tmp.path());
    ASSERT_FALSE(empty.result.ok());
    EXPECT_EQ(empty.result.error().text(), "invalid magnet or torrent source: empty torrent source");
    EXPECT_TRUE(empty.result.error().causes().empty());
    EXPECT_EQ(empty.out, "Starting BitTorrent download...\n");

    auto bad = run("magnet:?xt=urn:btih:xyz", tmp.path());
    ASSERT_FALSE(bad.result.ok());
    const auto& chain = bad.result.error();
    ASSERT_EQ(chain.causes().size(), 1u);
    // The session prefix is followed by the chain's single cause.
    EXPECT_EQ(chain.text(), "torrent session error: " + chain.causes()[0]);
    EXPECT_EQ(bad.out, "Starting BitTorrent download...\n");
}

TEST(RunTorrentDownload, ErrorStateEndsWithTheEngineTextAlone) {
    ZYQ_RUN_IN_PRIVATE_NETNS();
    TempDir tmp;
    zyq::test::TorrentSeeder seeder(tmp / "seed", single_file("data.bin", pattern(50000)));
    // The output is a regular file, so the engine cannot store the torrent's data under it.
    fs::path blocker = tmp / "blocker";
    // A regular file at the output path, with known content, to check that it is left untouched.
    std::ofstream(blocker) << "x";

    auto r = run(seeder.magnet(), blocker);
    ASSERT_FALSE(r.result.ok());
    const auto& chain = r.result.error();
    EXPECT_FALSE(chain.text().empty());
    EXPECT_TRUE(chain.causes().empty());
    // A stats error carries the engine's text with no session prefix, and no completion line is
    // printed.
    EXPECT_FALSE(chain.text().starts_with("torrent session error")) << chain.text();
    EXPECT_EQ(r.out.find("Torrent completed."), std::string::npos);
    EXPECT_EQ(read_file(blocker), "x");
}
