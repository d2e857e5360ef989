/*
 * Tests the routing of get requests, FTP target naming, link scanning, and the helpers that build
 * an HTTP download's options, extraction folder and completion line. Most tests are tables of
 * inputs with exact expected results.
 */
#include "zyq/cli/batch.hpp"
#include "zyq/cli/get.hpp"
#include "zyq/cli/http_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

namespace {

using namespace zyq::cli;
namespace fs = std::filesystem;

// Gives each route variant a name so that a table row can compare it with a string.
const char* route_name(const GetRoute& r) {
    if (std::holds_alternative<VideoRoute>(r)) return "video";
    if (std::holds_alternative<TorrentRoute>(r)) return "torrent";
    if (std::holds_alternative<FtpRoute>(r)) return "ftp";
    return "http";
}

// Video rows show the option winning even over text that cannot be parsed. The magnet rows show
// that only the info-hash marker makes a magnet link go to torrent.
TEST(RouteGet, FirstMatchingTestDecides) {
    struct Case {
        std::string url;
        bool video;
        std::string want;  // route name, or the parser's error text
    } cases[] = {
        {"magnet:?xt=urn:btih:abc", true, "video"},
        {"http://h/a.torrent", true, "video"},
        {"not a url", true, "video"},
        {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", false, "torrent"},
        {"magnet:?dn=nothing", false, "http"},  // no info-hash marker: a plain URL of scheme magnet
        {"http://h/file.TORRENT", false, "torrent"},
        {"relative/file.Torrent", false, "torrent"},  // the suffix test comes before parsing
        {"http://h/file.torrent?x=1", false, "http"},
        {"http://h/file.torrent ", false, "http"},  // the trailing space defeats the suffix test
        {"FTP://h/f.bin", false, "ftp"},
        {"ftps://h/f.bin", false, "ftp"},
        {"https://h/f.bin", false, "http"},
        {"C:\\file.zip", false, "http"},  // scheme "c": refused later by the engine
        {"gopher://h/x", false, "http"},
        {"example.com/file", false, "relative URL without a base"},
        {"http://", false, "empty host"},
        {"http://h:99999/", false, "invalid port number"},
        {"http://[::1/", false, "invalid IPv6 address"},
    };
    for (const auto& c : cases) {
        Get get;
        get.url = c.url;
        // An empty video value still counts as set, because route_get checks only whether the
        // option is present.
        if (c.video) get.video = "";
        auto r = route_get(get);
        // Failures are compared by the parser's message text.
        std::string got = r.ok() ? route_name(*r) : r.error().message();
        EXPECT_EQ(got, c.want) << c.url;
    }
}

TEST(RouteGet, FtpTargetIsNamedInsideAnExistingFolder) {
    // A real folder is needed because ftp_target_path checks the disk.
    auto dir = fs::temp_directory_path() / "zyq-routing-test";
    fs::create_directories(dir);
    auto url = [](const char* s) { return zyq::url::Url::parse(s).value(); };
    // The URL's percent-encoded name is decoded. A URL without a name gets the default, and a path
    // that does not exist is used unchanged as the file.
    EXPECT_EQ(ftp_target_path(url("ftp://h/pub/a%20b.txt"), dir), dir / "a b.txt");
    EXPECT_EQ(ftp_target_path(url("ftp://h/"), dir), dir / "download.bin");
    EXPECT_EQ(ftp_target_path(url("ftp://h/x.bin"), dir / "missing" / "out.bin"), dir / "missing" / "out.bin");
    fs::remove_all(dir);
}

TEST(CollectLinks, ScansTokensAsDocumented) {
    struct Case {
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {"", {}},
        {"no links here", {}},
        {"see http://a/x.zip... and https://b/y;,.;", {"http://a/x.zip", "https://b/y"}},
        {"http://a/x! http://a/y] http://a/z}", {"http://a/x!", "http://a/y]", "http://a/z}"}},
        {"[t](http://a/md) <http://a/angle> \"http://a/dq\" 'http://a/sq'",
         {"http://a/md", "http://a/angle", "http://a/dq", "http://a/sq"}},
        {"href=http://a/x [http://a/y", {}},
        {"http://a/1,http://a/2", {"http://a/1,http://a/2"}},
        {"http://a/?x=1&amp;y=2", {"http://a/?x=1&amp;y=2"}},
        {"HTTP://A/CAPS http://a/x http://a/x HTTP://A/X", {"HTTP://A/CAPS", "http://a/x", "HTTP://A/X"}},
        {"ftp://f/a ftps://f/b magnet:?xt=urn:btih:x MAGNET:?y mailto:a@b",
         {"ftp://f/a", "ftps://f/b", "magnet:?xt=urn:btih:x", "MAGNET:?y"}},
        {"\xEF\xBB\xBFhttp://a/bom http://a/next", {"http://a/next"}},  // the BOM is no delimiter
        // Unicode white space splits: U+00A0, U+2003, U+3000, U+0085.
        {"http://a/1\xC2\xA0http://a/2\xE2\x80\x83http://a/3\xE3\x80\x80http://a/4\xC2\x85x",
         {"http://a/1", "http://a/2", "http://a/3", "http://a/4"}},
        {"http://a/\xC3\xA9t\xC3\xA9", {"http://a/\xC3\xA9t\xC3\xA9"}},
        {"a\tb\nhttp://x/\r\n", {"http://x/"}},
    };
    // Results are compared in order, including which of several repeats is kept.
    for (const auto& c : cases) EXPECT_EQ(collect_links(c.text), c.want) << c.text;
}

// The size that took quadratic time: 100,000 links, each twice, keep their first places.
TEST(CollectLinks, ManyLinksWithDuplicatesKeepTheirFirstOccurrence) {
    std::string text;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 100000; ++i) text += "http://h/" + std::to_string(i) + (round ? " HTTP://h/x\n" : "\n");
    const auto links = collect_links(text);
    ASSERT_EQ(links.size(), 100001u);
    EXPECT_EQ(links.front(), "http://h/0");
    EXPECT_EQ(links[99999], "http://h/99999");
    EXPECT_EQ(links.back(), "HTTP://h/x");
}

TEST(HttpRun, OptionsFromTheCommandLine) {
    auto url = zyq::url::Url::parse("http://h/f").value();
    // 100 KiB/s becomes 102400 bytes per second; the checksum text keeps its spaces.
    auto o = http_download_options(url, "out", " ABC ", 100, 0);
    EXPECT_EQ(o.speed_limit, 102400u);
    EXPECT_EQ(o.connections, 0u);  // passed on unchanged; the engine treats it as 1
    ASSERT_TRUE(o.checksum);
    EXPECT_EQ(o.checksum->expected, " ABC ");  // exactly as typed
    EXPECT_EQ(o.checksum->algorithm, zyq::core::ChecksumAlgorithm::Sha256);
    // These two values are defaults that http_download_options does not set.
    EXPECT_EQ(o.min_segment_size, 262144u);
    EXPECT_EQ(o.max_retries, 5u);
    EXPECT_EQ(http_download_options(url, "out", std::nullopt, 0, 8).speed_limit, 0u);
    EXPECT_FALSE(http_download_options(url, "out", std::nullopt, 0, 8).checksum);
    // The KiB/s value times 1024 saturates instead of wrapping.
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(http_download_options(url, "o", std::nullopt, max, 8).speed_limit, max);
    // max/1024 + 1 is the smallest limit whose product overflows, so it saturates.
    EXPECT_EQ(http_download_options(url, "o", std::nullopt, max / 1024 + 1, 8).speed_limit, max);
    // max/1024 still fits, and gives max rounded down to a multiple of 1024.
    EXPECT_EQ(http_download_options(url, "o", std::nullopt, max / 1024, 8).speed_limit, max / 1024 * 1024);
}

TEST(HttpRun, ExtractionDestinationDropsTheLastExtension) {
    EXPECT_EQ(extraction_destination("d/archive.zip"), fs::path("d/archive"));
    EXPECT_EQ(extraction_destination("d/a.tar.gz"), fs::path("d/a.tar"));
    // The only dot is at position 0, so the name is left whole.
    EXPECT_EQ(extraction_destination("d/.zip"), fs::path("d/.zip"));
    EXPECT_EQ(extraction_destination("noext"), fs::path("noext"));
}

TEST(HttpRun, CompletionLine) {
    zyq::core::DownloadResult r;
    r.path = "/tmp/f.bin";
    r.bytes = 1536;
    r.elapsed = std::chrono::milliseconds(1005);  // 1.005 is stored just below: prints 1.00
    r.avg_speed_bps = 1048576;
    r.connections = 1;
    EXPECT_EQ(completion_line(r), "Completed: /tmp/f.bin (1.50 KiB in 1.00s, avg 1.00 MiB/s, 1 connections)");
    // A zero duration prints 0.00s, and the connection count comes from the result as is.
    r.elapsed = std::chrono::nanoseconds(0);
    r.connections = 3;
    EXPECT_EQ(completion_line(r), "Completed: /tmp/f.bin (1.50 KiB in 0.00s, avg 1.00 MiB/s, 3 connections)");
}

}  // namespace
