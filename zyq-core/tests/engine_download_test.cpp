// The download entry, the single stream and the segmented transfer against the scripted
// loopback server and the real HTTP client.
#include "zyq/core/download.hpp"
#include "part_file.hpp"
#include "plan.hpp"
#include "resume_state.hpp"
#include "segmented.hpp"
#include "zyq/protocol/fetch.hpp"
#include "zyq/protocol/http_client.hpp"
#include "zyq/test/files.hpp"
#include "zyq/test/loopback.hpp"
#include "zyq/test/http_server.hpp"

#include <gtest/gtest.h>


#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using zyq::test::read_file;
using zyq::test::TempDir;
using zyq::test::write_file;
using namespace std::chrono_literals;
using namespace zyq;
using namespace zyq::core;
using zyq::test::FileOptions;
using zyq::test::HttpServer;
using zyq::test::Reply;

namespace {

// Bytes that differ at every offset of interest, so a misplaced range shows.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 12345;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// The SHA-256 of `bytes`, as a check against a digest of zeros reports it.
std::string sha256_hex(const fs::path& scratch, const std::string& bytes) {
    write_file(scratch, bytes);
    auto r = crypto::verify_checksum(scratch, std::string(64, '0'), crypto::ChecksumAlgorithm::Sha256);
    fs::remove(scratch);
    return r.error().get<crypto::ChecksumError::Mismatch>()->actual;
}

// The names in `folder`.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(v);
        auto c = protocol::build_http_client({});
        ASSERT_TRUE(c.ok());
        client = c.value();
    }

    DownloadOptions options(const std::string& path, const fs::path& output) {
        DownloadOptions o;
        o.url = url::Url::parse(server.url(path)).value();
        o.output = output;
        return o;
    }

    struct Run {
        Result<DownloadResult, DownloadError> result;
        DownloadProgress last;  // the channel's value after the call
    };
    Run run(DownloadOptions o, CancellationToken cancel = {}) {
        auto [tx, rx] = watch_channel(DownloadProgress{});
        auto r = download_file(std::move(o), client, cancel, std::move(tx));
        EXPECT_FALSE(rx.sender_alive());  // the engine drops its sender when it returns
        return Run{std::move(r), rx.borrow()};
    }

    // `run` with a guard against hanging: past a generous deadline the download is paused, so a
    // transfer that never ends fails its test instead of holding the suite.
    Run run_guarded(DownloadOptions o) {
        CancellationToken cancel, finished;
        std::jthread guard([finished, cancel]() mutable {
            if (!finished.wait_for(60s)) cancel.cancel();
        });
        Run r = run(std::move(o), cancel);
        finished.cancel();
        return r;
    }

    // A run of `path` into `out` with one retry, which must fail with `message` and leave no
    // target.
    void expect_fails_after_one_retry(const std::string& path, const fs::path& out, const std::string& message) {
        auto o = options(path, out);
        o.max_retries = 1;
        auto r = run(o);
        ASSERT_FALSE(r.result.ok());
        EXPECT_EQ(r.result.error().message(), message);
        EXPECT_FALSE(fs::exists(out));
    }

    // `path` answered by its probe and then `cut` once: a run with the default retries must
    // complete `out` with `body` all the same.
    void expect_completes_after_one_cut(const std::string& path, const fs::path& out, Reply cut,
                                        const std::string& body) {
        server.script(path, "GET", Reply{});
        server.script(path, "GET", std::move(cut));
        auto again = run(options(path, out));
        ASSERT_TRUE(again.result.ok()) << again.result.error().message();
        EXPECT_EQ(read_file(out), body);
    }

    // The Range headers of the GET requests for `path` other than the one-byte probe.
    std::vector<std::string> segment_ranges(const std::string& path) {
        std::vector<std::string> out;
        for (const auto& r : server.requests(path, "GET"))
            if (r.range() && *r.range() != "bytes=0-0") out.push_back(*r.range());
        std::sort(out.begin(), out.end());
        return out;
    }

    HttpServer server;
    TempDir tmp_{"zyq-download"};
    const fs::path dir = tmp_.path();
    protocol::HttpClientPtr client;
};

}  // namespace

TEST_F(Download, SegmentedDownloadFromAHeadProbe) {
    const std::string body = pattern(1000000);
    server.add_file("/data.bin", body, FileOptions{.etag = "\"v1\""});
    auto o = options("/data.bin", dir);
    o.connections = 3;
    auto r = run(o);
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();

    EXPECT_EQ(r.result->path, dir / "data.bin");
    EXPECT_EQ(r.result->bytes, 1000000u);
    EXPECT_EQ(r.result->connections, 3u);
    EXPECT_TRUE(read_file(dir / "data.bin") == body);
    EXPECT_FALSE(fs::exists(dir / "data.bin.zyq.part"));
    EXPECT_FALSE(fs::exists(dir / "data.bin.zyq.state"));

    // The HEAD answer was enough: no one-byte probe; one request per planned segment.
    EXPECT_EQ(server.request_count("/data.bin", "HEAD"), 1u);
    EXPECT_EQ(segment_ranges("/data.bin"),
              (std::vector<std::string>{"bytes=0-333333", "bytes=333334-666666", "bytes=666667-999999"}));
    EXPECT_EQ(server.requests("/data.bin", "GET").size(), 3u);
    EXPECT_LE(server.peak_active_requests(), 3u);

    EXPECT_EQ(r.last.status, DownloadStatus::Completed);
    EXPECT_EQ(r.last.file_name, "data.bin");
    EXPECT_EQ(r.last.downloaded_bytes, 1000000u);
    EXPECT_EQ(r.last.total_bytes, 1000000u);
    EXPECT_EQ(r.last.connections, 0u);
}

TEST_F(Download, ServerDroppingEveryConnectionStillGivesTheWholeFile) {
    // Each answer breaks off after 300 KiB: every 1 MiB segment needs four requests, each one
    // continuing where the last written byte left it.
    const std::string body = pattern(4 * 1024 * 1024);
    server.add_file("/drops.bin", body, FileOptions{.drop_after = 300 * 1024});
    auto o = options("/drops.bin", dir);
    o.connections = 4;
    auto r = run(o);
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
    EXPECT_TRUE(read_file(dir / "drops.bin") == body);
    EXPECT_EQ(r.result->bytes, body.size());
    auto ranges = segment_ranges("/drops.bin");
    EXPECT_EQ(ranges.size(), 16u);
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), "bytes=307200-1048575"), ranges.end());
}

TEST_F(Download, AdmissionIsBoundedByTheConnectionCount) {
    // A stored table of eight untouched segments, more than the connections allowed now.
    const std::string body = pattern(8 * 65536);
    server.add_file("/f", body, FileOptions{.throttle_bps = 8 * 1024 * 1024});
    std::string segments;
    for (int i = 0; i < 8; ++i) {
        segments += (i ? "," : "") + ("{\"index\":" + std::to_string(i) + ",\"start\":" + std::to_string(i * 65536) +
                                      ",\"end\":" + std::to_string(i * 65536 + 65535) +
                                      ",\"downloaded\":0,\"completed\":false}");
    }
    for (std::uint32_t connections : {0u, 2u}) {
        server.clear_log();
        const fs::path target = dir / ("out" + std::to_string(connections));
        write_file(target.string() + ".zyq.part", std::string(body.size(), 'G'));
        write_file(target.string() + ".zyq.state", "{\"url\":\"" + server.url("/f") +
                                                       "\",\"total_bytes\":524288,\"segments\":[" + segments + "]}");
        auto o = options("/f", target);
        o.connections = connections;
        auto r = run(o);
        ASSERT_TRUE(r.result.ok()) << r.result.error().message();
        EXPECT_TRUE(read_file(target) == body);
        EXPECT_EQ(segment_ranges("/f").size(), 8u);
        EXPECT_LE(server.peak_active_requests(), std::max(connections, 1u)) << connections;
    }
}

TEST_F(Download, CancelledBeforeTheCallSendsNothingAndCreatesNothing) {
    server.add_file("/x.bin", "abc");
    CancellationToken cancel;
    cancel.cancel();
    auto r = run(options("/x.bin", dir / "sub" / "x.bin"), cancel);
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().message(), "download paused");
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_FALSE(fs::exists(dir / "sub"));
    EXPECT_EQ(r.last.status, DownloadStatus::Connecting);
    EXPECT_EQ(r.last.file_name, "x.bin");
}

TEST_F(Download, HeadNotFoundEndsWithoutAGet) {
    auto r = run(options("/missing", dir));
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().message(), "protocol error: resource not found (404)");
    EXPECT_EQ(server.request_count("/missing", "GET"), 0u);
}

TEST_F(Download, UnsupportedSchemeIsRefusedBeforeAnyRequest) {
    DownloadOptions o;
    o.url = url::Url::parse("ftp://127.0.0.1:1/x").value();
    o.output = dir / "x";
    auto r = run(o);
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().message(), "protocol error: unsupported URL scheme: ftp");
}

TEST_F(Download, HeadRefusedLeavesTheDecisionToTheRangedProbe) {
    const std::string body = pattern(700000);
    server.add_file("/f", body);
    server.script("/f", "HEAD", Reply{.status = 405});
    auto o = options("/f", dir / "out.bin");
    o.connections = 2;
    auto r = run(o);
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
    EXPECT_TRUE(read_file(dir / "out.bin") == body);
    const auto gets = server.requests("/f", "GET");
    ASSERT_FALSE(gets.empty());
    EXPECT_EQ(gets[0].range(), "bytes=0-0");
    EXPECT_EQ(segment_ranges("/f"), (std::vector<std::string>{"bytes=0-349999", "bytes=350000-699999"}));
}

TEST_F(Download, FolderOutputWithoutAnyNameUsesDownloadBin) {
    server.add_file("/", "root bytes");
    auto r = run(options("/", dir));
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
    EXPECT_EQ(r.result->path, dir / "download.bin");
    EXPECT_EQ(read_file(dir / "download.bin"), "root bytes");
}

TEST_F(Download, NameFromTheServerNamesTheTargetInsideTheFolderOnly) {
    server.add_file("/get", "named", FileOptions{.content_disposition = "attachment; filename=\"report.pdf\""});
    auto r = run(options("/get?id=1", dir));
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
    EXPECT_EQ(r.result->path, dir / "report.pdf");

    // A file output is used as given, whatever the server calls it.
    auto r2 = run(options("/get?id=1", dir / "nested" / "mine.txt"));
    ASSERT_TRUE(r2.result.ok()) << r2.result.error().message();
    EXPECT_EQ(r2.result->path, dir / "nested" / "mine.txt");
    EXPECT_EQ(read_file(dir / "nested" / "mine.txt"), "named");
}

// A name from the server that a run must keep gets a number; a name too long for the file
// system is shortened at a character, keeping its extension and room for the state file.
TEST_F(Download, ServerNamesAreNumberedAndShortenedToFit) {
    server.add_file("/same", "second", FileOptions{.content_disposition = "attachment; filename=\"same.tar.gz\""});
    write_file(dir / "same.tar.gz", "first");
    write_file(dir / "same.tar (1).gz", "also kept");
    auto o = options("/same", dir);
    const std::set<fs::path> keep{dir / "same.tar.gz", dir / "same.tar (1).gz"};
    o.keep_paths = &keep;
    auto r = run(o);
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
    EXPECT_EQ(r.result->path, dir / "same.tar (2).gz");
    EXPECT_EQ(read_file(dir / "same.tar.gz"), "first");
    EXPECT_EQ(read_file(dir / "same.tar (2).gz"), "second");

    std::string stem, encoded;
    for (int i = 0; i < 150; ++i) {
        stem += "\xC3\xA9";  // 300 bytes of two-byte characters
        encoded += "%C3%A9";
    }
    server.add_file("/long", "long",
                    FileOptions{.content_disposition = "attachment; filename*=UTF-8''" + encoded + ".pdf"});
    auto l = run(options("/long", dir));
    ASSERT_TRUE(l.result.ok()) << l.result.error().message();
    const std::string name = l.result->path.filename().string();
    EXPECT_TRUE(name.ends_with(".pdf")) << name;
    EXPECT_LE(name.size() + std::string(".zyq.state").size(), 255u);
    EXPECT_EQ(name, stem.substr(0, 240) + ".pdf");  // 244 bytes: the last whole character fits
    EXPECT_EQ(read_file(l.result->path), "long");
}

// A digest of the wrong form is refused before any request.
TEST_F(Download, MalformedChecksumIsRefusedBeforeTheProbe) {
    server.add_file("/c", "hello world");
    auto o = options("/c", dir / "c.txt");
    o.checksum = ChecksumSpec{ChecksumAlgorithm::Sha256, "abc"};
    auto r = run(o);
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().message(), "checksum error: invalid checksum format: abc");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(dir / "c.txt.zyq.part"));
}

TEST_F(Download, ExistingTargetIsReplacedOnlyAfterTheTransfer) {
    server.add_file("/f", "new content");
    write_file(dir / "t.txt", "old");
    auto r = run(options("/f", dir / "t.txt"));
    ASSERT_TRUE(r.result.ok());
    EXPECT_EQ(read_file(dir / "t.txt"), "new content");

    // A failed transfer leaves the old target alone.
    server.script("/f", "GET", Reply{.status = 500}, 100);
    write_file(dir / "t.txt", "old");
    auto o = options("/f", dir / "t.txt");
    o.max_retries = 0;
    auto r2 = run(o);
    ASSERT_FALSE(r2.result.ok());
    EXPECT_EQ(read_file(dir / "t.txt"), "old");
}

// A folder, FIFO or socket at the target, or at the part file, is refused before anything is
// fetched, and left as it was.
TEST_F(Download, TargetThatIsNotARegularFileIsRefusedBeforeTheTransfer) {
    server.add_file("/sub", "payload", FileOptions{.content_disposition = "attachment; filename=sub"});
    fs::create_directory(dir / "sub");
    auto r = run(options("/sub", dir));
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().message(), "I/O error: Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(dir / "sub.zyq.part"));
    EXPECT_TRUE(fs::is_directory(dir / "sub"));

    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto f = run(options("/sub", dir / "fifo"));
    ASSERT_FALSE(f.result.ok());
    EXPECT_EQ(f.result.error().message(), "I/O error: " + (dir / "fifo").string() + " is not a regular file");
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_EQ(server.request_count("/sub", "GET"), 0u);

    // A FIFO at the part file would block the open for ever.
    ASSERT_EQ(::mkfifo((dir / "t.bin.zyq.part").c_str(), 0600), 0);
    auto p = run(options("/sub", dir / "t.bin"));
    ASSERT_FALSE(p.result.ok());
    EXPECT_EQ(p.result.error().message(), "I/O error: " + (dir / "t.bin.zyq.part").string() + " is not a regular file");
    EXPECT_TRUE(fs::is_fifo(dir / "t.bin.zyq.part"));
}

TEST_F(Download, SingleStreamRetriesFromAnEmptiedPartFile) {
    const std::string body = pattern(300000);
    server.add_file("/s", body, FileOptions{.accept_ranges_header = false, .ignore_range = true});
    // The first GET is the probe; then two broken attempts, the second cut after 1000 bytes.
    server.script("/s", "GET", Reply{.status = 500});
    server.script("/s", "GET", Reply{.status = 500});
    server.script("/s", "GET", Reply{.drop_after = 100000});
    auto o = options("/s", dir / "s.bin");
    auto r = run(o);
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
    EXPECT_EQ(r.result->bytes, 300000u);
    EXPECT_EQ(r.result->connections, 1u);
    EXPECT_TRUE(read_file(dir / "s.bin") == body);
    // HEAD, the ranged probe (answered 500), then three transfer attempts without Range.
    const auto gets = server.requests("/s", "GET");
    ASSERT_EQ(gets.size(), 4u);
    EXPECT_EQ(gets[0].range(), "bytes=0-0");
    for (std::size_t i = 1; i < gets.size(); ++i) EXPECT_FALSE(gets[i].range().has_value());
    EXPECT_FALSE(fs::exists(dir / "s.bin.zyq.state"));
}

TEST_F(Download, SingleStreamGivesUpAfterItsAttemptsWithTheLastError) {
    for (std::uint32_t retries : {0u, 2u}) {
        const std::string path = "/s" + std::to_string(retries);
        server.add_file(path, "abc", FileOptions{.accept_ranges_header = false, .ignore_range = true});
        server.script(path, "GET", Reply{}, 1);  // the probe is answered normally
        server.script(path, "GET", Reply{.status = 404}, 10);
        auto o = options(path, dir / "s.bin");
        o.max_retries = retries;
        auto r = run(o);
        ASSERT_FALSE(r.result.ok());
        EXPECT_EQ(r.result.error().message(), "protocol error: resource not found (404)");
        EXPECT_EQ(server.request_count(path, "GET"), 2u + retries);
    }
}

TEST_F(Download, UnopenablePartFileFailsAtOnceWithoutRetries) {
    server.add_file("/s", "abc", FileOptions{.accept_ranges_header = false, .ignore_range = true});
    fs::create_directory(dir / "s.bin.zyq.part");
    auto r = run(options("/s", dir / "s.bin"));
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().message(), "I/O error: Is a directory (os error 21)");
    // Only the probes reached the server.
    for (const auto& req : server.requests("/s", "GET")) EXPECT_EQ(req.range(), "bytes=0-0");
}

TEST_F(Download, RangedProbeWithoutATotalTakesTheSingleStream) {
    const std::string body = pattern(5000);
    server.add_file("/u", body, FileOptions{.accept_ranges_header = false});
    server.script("/u", "GET",
                  Reply{.raw = std::string("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/*\r\n"
                                           "Content-Length: 1\r\nConnection: close\r\n\r\nx")});
    auto r = run(options("/u", dir / "u.bin"));
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
    EXPECT_EQ(r.result->bytes, 5000u);
    EXPECT_TRUE(read_file(dir / "u.bin") == body);
    EXPECT_FALSE(fs::exists(dir / "u.bin.zyq.state"));
}

TEST_F(Download, ZeroSizeTakesTheSingleStream) {
    server.add_file("/empty", "");
    auto r = run(options("/empty", dir / "e"));
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
    EXPECT_EQ(r.result->bytes, 0u);
    EXPECT_EQ(r.result->connections, 1u);
    EXPECT_TRUE(fs::exists(dir / "e"));
}

TEST_F(Download, ChecksumDecidesWhetherThePartFileBecomesTheTarget) {
    server.add_file("/c", "hello world");
    auto o = options("/c", dir / "c.txt");
    o.checksum = ChecksumSpec{ChecksumAlgorithm::Sha256,
                              "B94D27B9934D3E08A52E52D7DA7DABFAC484EFE37A5380EE9088F7ACE2EFCDE9"};
    auto ok = run(o);
    ASSERT_TRUE(ok.result.ok()) << ok.result.error().message();
    EXPECT_EQ(read_file(dir / "c.txt"), "hello world");

    write_file(dir / "c.txt", "old");
    o.checksum->expected = std::string(64, '0');
    auto bad = run(o);
    ASSERT_FALSE(bad.result.ok());
    EXPECT_EQ(bad.result.error().message(),
              "checksum error: checksum mismatch: expected " + std::string(64, '0') +
                  ", got b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
    EXPECT_EQ(read_file(dir / "c.txt.zyq.part"), "hello world");
    EXPECT_EQ(read_file(dir / "c.txt"), "old");
    EXPECT_EQ(bad.last.status, DownloadStatus::Verifying);
}

TEST_F(Download, FailingSegmentIsReportedAfterTheOthersFinish) {
    const std::string body = pattern(600000);
    server.add_file("/f", body);
    // HEAD probes; the first segment GET fails for good, the second succeeds.
    server.script("/f", "GET", Reply{.status = 503});
    auto o = options("/f", dir / "f.bin");
    o.connections = 2;
    o.max_retries = 0;
    auto r = run(o);
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().message(),
              "protocol error: unexpected HTTP status 503 for " + server.url("/f"));
    auto state = deserialize_resume_state(read_file(dir / "f.bin.zyq.state"));
    ASSERT_TRUE(state.ok());
    ASSERT_EQ(state->segments.size(), 2u);
    const int done = static_cast<int>(state->segments[0].completed) + static_cast<int>(state->segments[1].completed);
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(fs::exists(dir / "f.bin.zyq.part"));
}

TEST_F(Download, PausedDownloadResumesWhereItStopped) {
    const std::string body = pattern(2 * 1024 * 1024);
    server.add_file("/big", body, FileOptions{.etag = "\"e1\"", .throttle_bps = 512 * 1024});
    auto o = options("/big", dir / "big.bin");
    o.url = url::Url::parse("http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/big").value();
    o.connections = 4;

    CancellationToken cancel;
    std::jthread canceller([&] {
        // Cancel once some bytes are on disk.
        for (;;) {
            std::uint64_t sum = 0;
            if (fs::exists(dir / "big.bin.zyq.state")) {  // not there before the first save
                auto seen = deserialize_resume_state(read_file(dir / "big.bin.zyq.state"));
                if (seen.ok())
                    for (const auto& s : seen->segments) sum += s.downloaded;
            }
            if (sum > 0) break;
            std::this_thread::sleep_for(5ms);
        }
        cancel.cancel();
    });
    auto first = run(o, cancel);
    canceller.join();
    ASSERT_FALSE(first.result.ok());
    EXPECT_EQ(first.result.error().message(), "download paused");

    const std::string saved = read_file(dir / "big.bin.zyq.state");
    EXPECT_EQ(saved.find("secret"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "big.bin.zyq.state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto state = deserialize_resume_state(saved);
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->etag, "\"e1\"");
    std::uint64_t had = 0;
    std::vector<std::string> expected_ranges;
    for (const auto& s : state->segments) {
        had += s.downloaded;
        if (!s.completed) expected_ranges.push_back("bytes=" + std::to_string(s.start + s.downloaded) + "-" +
                                                    std::to_string(s.end));
    }
    ASSERT_GT(had, 0u);
    std::sort(expected_ranges.begin(), expected_ranges.end());
    // The part file holds every byte the state file claims.
    const std::string part = read_file(dir / "big.bin.zyq.part");
    ASSERT_EQ(part.size(), body.size());
    for (const auto& s : state->segments)
        EXPECT_TRUE(part.compare(s.start, s.downloaded, body, s.start, s.downloaded) == 0) << s.index;

    server.clear_log();
    auto second = run(o);
    ASSERT_TRUE(second.result.ok()) << second.result.error().message();
    EXPECT_EQ(second.result->bytes, body.size());
    EXPECT_TRUE(read_file(dir / "big.bin") == body);
    EXPECT_EQ(segment_ranges("/big"), expected_ranges);
}

TEST_F(Download, StoredTableIsUsedOnlyWhenItMatchesThisDownload) {
    const std::string body = pattern(1000);
    server.add_file("/r", body, FileOptions{.etag = "\"tag\""});
    const std::string url = server.url("/r");
    struct Case {
        const char* name;
        std::string state_url;
        std::optional<std::string> etag;
        std::uint64_t part_len;
        std::string segments;
        std::vector<std::string> ranges;  // the segment requests that follow
    };
    const std::string half = R"([{"index":0,"start":0,"end":499,"downloaded":500,"completed":true},)"
                             R"({"index":1,"start":500,"end":999,"downloaded":100,"completed":false}])";
    const std::string gap = R"([{"index":0,"start":0,"end":399,"downloaded":400,"completed":true},)"
                            R"({"index":1,"start":500,"end":999,"downloaded":100,"completed":false}])";
    const std::string done = R"([{"index":0,"start":0,"end":599,"downloaded":600,"completed":true}])";
    const std::vector<std::string> resumed = {"bytes=600-999"};
    const std::vector<std::string> fresh = {"bytes=0-999"};
    const std::vector<Case> cases = {
        {"matching", url, "\"tag\"", 1000, half, resumed},
        {"other url", url + "/", "\"tag\"", 1000, half, fresh},
        {"other etag", url, "\"old\"", 1000, half, fresh},
        {"no etag stored", url, std::nullopt, 1000, half, fresh},
        {"part file of another length", url, "\"tag\"", 999, half, fresh},
        {"table with a gap", url, "\"tag\"", 1000, gap, fresh},
        {"table short of the size", url, "\"tag\"", 1000, done, fresh},
        {"empty table", url, "\"tag\"", 1000, "[]", fresh},
    };
    for (const Case& c : cases) {
        server.clear_log();
        const fs::path target = dir / "r.bin";
        std::error_code ec;
        fs::remove(target, ec);
        // The part file holds the right bytes where the table says so, garbage elsewhere.
        std::string part(c.part_len, 'G');
        part.replace(0, 600, body.substr(0, 600));
        write_file(dir / "r.bin.zyq.part", part);
        write_file(dir / "r.bin.zyq.state",
                   "{\"url\":\"" + c.state_url + "\",\"total_bytes\":1000,\"etag\":" +
                       (c.etag ? "\"" + std::regex_replace(*c.etag, std::regex("\""), "\\\"") + "\"" : "null") +
                       ",\"last_modified\":null,\"segments\":" + c.segments + "}");
        auto o = options("/r", target);
        o.connections = 1;
        o.min_segment_size = 1;
        auto r = run(o);
        ASSERT_TRUE(r.result.ok()) << c.name << ": " << r.result.error().message();
        EXPECT_TRUE(read_file(target) == body) << c.name;
        EXPECT_EQ(segment_ranges("/r"), c.ranges) << c.name;
    }
}

TEST_F(Download, FinishedStoredTableNeedsNoRequest) {
    const std::string body = pattern(1000);
    server.add_file("/done", body);
    write_file(dir / "d.bin.zyq.part", body);
    write_file(dir / "d.bin.zyq.state",
               "{\"url\":\"" + server.url("/done") +
                   "\",\"total_bytes\":1000,\"etag\":\"stale\",\"last_modified\":null,\"segments\":["
                   R"({"index":0,"start":0,"end":499,"downloaded":500,"completed":true},)"
                   R"({"index":1,"start":500,"end":999,"downloaded":500,"completed":true}]})");
    auto r = run(options("/done", dir / "d.bin"));
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
    EXPECT_EQ(r.result->bytes, 1000u);
    EXPECT_EQ(server.request_count("/done", "GET"), 0u);
    EXPECT_TRUE(read_file(dir / "d.bin") == body);
}

TEST_F(Download, CancellationEndsAStalledTransfer) {
    for (bool segmented : {true, false}) {
        const std::string path = segmented ? "/stall-seg" : "/stall-one";
        server.add_file(path, pattern(100000),
                        FileOptions{.accept_ranges_header = segmented, .ignore_range = !segmented});
        // Probes answer normally; the transfer's answer hangs after its head.
        if (!segmented) server.script(path, "GET", Reply{}, 1);
        server.script(path, "GET", Reply{.stall_until_stop = true}, 10);
        CancellationToken cancel;
        std::jthread canceller([&] {
            while (server.request_count(path, "GET") < (segmented ? 1u : 2u)) std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(100ms);
            cancel.cancel();
        });
        auto r = run(options(path, dir / (segmented ? "a" : "b")), cancel);
        ASSERT_FALSE(r.result.ok());
        EXPECT_EQ(r.result.error().message(), "download paused") << segmented;
    }
}

namespace {

constexpr const char* kStalledFor300ms = "protocol error: HTTP error: connection stalled: no data received for 300 ms";

// The first and last byte of a Range value "bytes=A-B".
std::pair<std::uint64_t, std::uint64_t> range_bounds(const std::string& range) {
    std::uint64_t first = 0, last = 0;
    EXPECT_EQ(std::sscanf(range.c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last), 2) << range;
    return {first, last};
}

}  // namespace

// A connection that goes silent without closing (a dropped NAT entry) ends its attempt once the
// stall limit passes; the retry continues and the file completes.
TEST_F(Download, SilentConnectionEndsItsAttemptAndIsRetried) {
    const std::string body = pattern(1 << 20);
    constexpr std::uint64_t kSentBeforeSilence = 65536;
    for (bool segmented : {true, false}) {
        SCOPED_TRACE(segmented ? "segmented" : "single stream");
        const std::string path = segmented ? "/quiet-seg" : "/quiet-one";
        server.add_file(path, body, FileOptions{.accept_ranges_header = segmented, .ignore_range = !segmented});
        if (!segmented) server.script(path, "GET", Reply{});  // the ranged probe
        server.script(path, "GET", Reply{.stall_after = kSentBeforeSilence});
        auto o = options(path, dir / path.substr(1));
        o.connections = 4;
        o.stall_limit = 300ms;
        const Run r = run_guarded(o);
        ASSERT_TRUE(r.result.ok()) << r.result.error().message();
        EXPECT_TRUE(read_file(dir / path.substr(1)) == body);

        const auto gets = server.requests(path, "GET");
        if (segmented) {
            // The silent request's segment is asked for again from the byte after those received.
            ASSERT_TRUE(gets.front().range());
            const auto [first, last] = range_bounds(*gets.front().range());
            const std::string rest = "bytes=" + std::to_string(first + kSentBeforeSilence) + "-" + std::to_string(last);
            EXPECT_EQ(std::count_if(gets.begin(), gets.end(), [&](const auto& g) { return g.range() == rest; }), 1);
        } else {
            EXPECT_EQ(gets.size(), 3u);  // the probe, the silent attempt, the retry
        }
    }

    // Without retries the stall is the download's error, and says so.
    server.add_file("/quiet-last", body);
    server.script("/quiet-last", "GET", Reply{.stall_after = kSentBeforeSilence});
    auto o = options("/quiet-last", dir / "quiet-last");
    o.connections = 1;
    o.max_retries = 0;
    o.stall_limit = 300ms;
    const Run r = run_guarded(o);
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().message(), kStalledFor300ms);
}

// A server that takes the connection and never answers holds no download either: the probe's
// requests (HEAD, then the ranged GET) have the same limit, and the download ends with it.
TEST_F(Download, SilentServerEndsTheProbe) {
    test::SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    auto o = options("/silent", dir / "silent");
    o.url = url::Url::parse("http://127.0.0.1:" + std::to_string(silent.port()) + "/silent").value();
    o.stall_limit = 300ms;
    const Run r = run_guarded(o);
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().message(), kStalledFor300ms);
    EXPECT_FALSE(fs::exists(dir / "silent"));
}

// Neither the speed limit's sleeps nor a slow server that keeps sending are a stall: no attempt
// is cut, although each sleep, or the whole transfer, lasts longer than the stall limit.
TEST_F(Download, TransferHeldBackOrSlowIsNoStall) {
    struct Case {
        const char* name;
        bool segmented;
        std::size_t size;
        std::uint64_t speed_limit;  // ours: 16 KiB/s sleeps 1 s for every 16 KiB piece
        std::uint64_t server_bps;   // the server's pace, in pieces 50 ms apart
        std::optional<Reply> reply;  // for the transfer's request
        std::chrono::milliseconds stall_limit;
    };
    const Case cases[] = {
        {"speed limit, segmented", true, 48 * 1024, 16 * 1024, 0, std::nullopt, 250ms},
        // The server pauses while the limit holds the first 32 KiB back: only the pause's end,
        // 0.5 s after the sleep, is waited for.
        {"speed limit, then a pause of the server", false, 64 * 1024, 16 * 1024, 0,
         Reply{.stall = 1500ms, .stall_after = 32 * 1024}, 1200ms},
        {"slow server", false, 2000, 0, 1000, std::nullopt, 500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/held-") + (c.segmented ? "seg" : "one") + std::to_string(c.size);
        const std::string body = pattern(c.size);
        server.add_file(path, body,
                        FileOptions{.accept_ranges_header = c.segmented, .ignore_range = !c.segmented,
                                    .throttle_bps = c.server_bps});
        if (c.reply) {
            if (!c.segmented) server.script(path, "GET", Reply{});  // the ranged probe
            server.script(path, "GET", *c.reply);
        }
        auto o = options(path, dir / path.substr(1));
        o.connections = 2;
        o.min_segment_size = 16 * 1024;
        o.speed_limit = c.speed_limit;
        o.stall_limit = c.stall_limit;
        const Run r = run_guarded(o);
        ASSERT_TRUE(r.result.ok()) << r.result.error().message();
        EXPECT_TRUE(read_file(dir / path.substr(1)) == body);
        // One request per segment (or the probe and the one stream): none was retried.
        const std::size_t attempts = c.segmented ? plan_segments(c.size, o.connections, o.min_segment_size).size() : 2;
        EXPECT_EQ(server.request_count(path, "GET"), attempts);
    }
}

// Another process that puts its own file at the part path while the download runs (a shared
// folder, a sync tool) never gets that file renamed to the target.
TEST_F(Download, ReplacedPartFileIsNeverRenamedIntoPlace) {
    const std::string body = pattern(300000);
    for (bool segmented : {true, false}) {
        SCOPED_TRACE(segmented ? "segmented" : "single stream");
        const std::string name = segmented ? "swap-seg.bin" : "swap-one.bin";
        const std::string path = "/" + name;
        const fs::path out = dir / name;
        const fs::path part = dir / (name + ".zyq.part");
        server.add_file(path, body, FileOptions{.accept_ranges_header = segmented, .ignore_range = !segmented});
        // The part file is open once the transfer's first request arrives: the intruder comes then.
        std::atomic<bool> replaced{false};
        server.on_request([&, path](const zyq::test::LoggedRequest& req) {
            if (req.path != path || req.method != "GET" || req.range() == "bytes=0-0") return;
            if (replaced.exchange(true)) return;
            write_file(dir / "intruder.tmp", "not the download");
            fs::rename(dir / "intruder.tmp", part);
        });
        auto r = run(options(path, out));
        server.on_request({});
        ASSERT_TRUE(replaced.load());
        ASSERT_FALSE(r.result.ok());
        EXPECT_EQ(r.result.error().message(),
                  "I/O error: the part file " + part.string() + " was replaced by another file");
        EXPECT_TRUE(r.result.error().is<DownloadError::Io>());
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(read_file(part), "not the download");
    }
}

// What a sync or backup tool does: copy the part file while the download runs, then rename the
// copy over it. The download refuses the copy (also with a checksum, which is computed from the
// file written, not from the copy), and the same command run again fetches every byte: none
// that the state file recorded was written to the copy.
TEST_F(Download, RunAfterARefusedPartFileFetchesEveryByte) {
    const std::string body = pattern(8 * 256 * 1024);
    const std::string digest = sha256_hex(dir / "scratch", body);
    struct Case {
        const char* name;
        std::uint32_t connections;
        bool ranges;
        bool checksum;
    };
    for (const Case& c : {Case{"one segment", 1, true, false}, Case{"eight segments", 8, true, false},
                          Case{"single stream", 1, false, false}, Case{"eight segments, checksum", 8, true, true},
                          Case{"single stream, checksum", 1, false, true}}) {
        SCOPED_TRACE(c.name);
        const std::string path = "/copied-" + std::to_string(c.connections) + (c.ranges ? "r" : "s") +
                                 (c.checksum ? "c" : "");
        const fs::path out = dir / path.substr(1);
        const fs::path part = out.string() + ".zyq.part";
        server.add_file(path, body, FileOptions{.accept_ranges_header = c.ranges, .ignore_range = !c.ranges});
        std::atomic<bool> replaced{false};
        server.on_request([&, path](const zyq::test::LoggedRequest& req) {
            if (req.path != path || req.method != "GET" || req.range() == "bytes=0-0") return;
            if (replaced.exchange(true)) return;
            fs::copy_file(part, dir / "copy.tmp");
            fs::rename(dir / "copy.tmp", part);
        });
        auto o = options(path, out);
        o.connections = c.connections;
        if (c.checksum) o.checksum = ChecksumSpec{.algorithm = ChecksumAlgorithm::Sha256, .expected = digest};
        auto refused = run_guarded(o);
        server.on_request({});
        ASSERT_TRUE(replaced.load());
        ASSERT_FALSE(refused.result.ok());
        EXPECT_EQ(refused.result.error().message(),
                  "I/O error: the part file " + part.string() + " was replaced by another file");
        EXPECT_FALSE(fs::exists(out));

        auto again = run_guarded(o);
        ASSERT_TRUE(again.result.ok()) << again.result.error().message();
        EXPECT_TRUE(read_file(out) == body);
        EXPECT_FALSE(fs::exists(part));
        EXPECT_FALSE(fs::exists(out.string() + ".zyq.state"));
    }
}

// Another process acting on the part path between the check and the placement never gets its
// file renamed to the target: only the file written (and checked) can reach it. The intruder
// replaces the part file, which leaves the written file no name, or first moves it aside, which
// leaves it one; on a file system with hard links and on one without, where the part name
// itself is moved to a fresh name and goes on only if it is the file written.
TEST_F(Download, PartPathSwappedAfterTheCheckNeverReachesTheTarget) {
    const std::string body = pattern(300000);
    enum class Swap { None, Replaced, MovedAside };
    int n = 0;
    for (bool segmented : {true, false})
        for (Swap swap : {Swap::None, Swap::Replaced, Swap::MovedAside})
            for (bool links : {true, false}) {
                SCOPED_TRACE(::testing::Message()
                             << (segmented ? "segmented" : "single stream")
                             << (swap == Swap::None ? "" : swap == Swap::Replaced ? ", replaced" : ", moved aside")
                             << (links ? "" : ", no hard links"));
                // Only a written file that still has a name can be linked and placed.
                const bool completes = swap == Swap::None || (swap == Swap::MovedAside && links);
                const std::string path = "/seam" + std::to_string(++n);
                const fs::path folder = dir / path.substr(1);
                fs::create_directory(folder);
                const fs::path out = folder / "f.bin";
                const fs::path part = folder / "f.bin.zyq.part";
                write_file(out, "an older file");
                server.add_file(path, body,
                                FileOptions{.accept_ranges_header = segmented, .ignore_range = !segmented});
                set_placement_seams({.before_placing =
                                         [&] {
                                             if (swap == Swap::None) return;
                                             if (swap == Swap::MovedAside) fs::rename(part, folder / "moved");
                                             write_file(folder / "intruder.tmp", "not the download");
                                             fs::rename(folder / "intruder.tmp", part);
                                         },
                                     .without_links = !links});
                auto r = run_guarded(options(path, out));
                set_placement_seams({});

                // The target holds the download or what it held; the intruder's file stays where
                // the intruder put it.
                const std::string target = read_file(out);
                EXPECT_TRUE(target == body || target == "an older file") << "the target holds another file";
                std::set<std::string> left{"f.bin"};
                if (swap != Swap::None) {
                    EXPECT_TRUE(fs::exists(part) && read_file(part) == "not the download");
                    left.insert("f.bin.zyq.part");
                }
                if (swap == Swap::MovedAside) left.insert("moved");
                if (completes) {
                    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
                    EXPECT_TRUE(target == body);
                } else {
                    ASSERT_FALSE(r.result.ok());
                    EXPECT_EQ(r.result.error().message(),
                              "I/O error: the part file " + part.string() + " was replaced by another file");
                    EXPECT_TRUE(r.result.error().is<DownloadError::Io>());
                    EXPECT_EQ(target, "an older file");
                }
                // No fresh name is left behind, and no state file.
                EXPECT_EQ(names_in(folder), left);
            }
}

TEST_F(Download, SpeedLimitedDownloadCompletes) {
    const std::string body = pattern(300000);
    server.add_file("/l", body);
    auto o = options("/l", dir / "l.bin");
    o.speed_limit = 4 * 1024 * 1024;
    o.connections = 2;
    o.min_segment_size = 65536;
    auto r = run(o);
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
    EXPECT_TRUE(read_file(dir / "l.bin") == body);
}

TEST_F(Download, ProbeStrategy) {
    struct Case {
        const char* name;
        bool ranges_advertised;
        std::optional<Reply> head;  // scripted answer to the HEAD request
        std::optional<Reply> get;   // scripted answer to the ranged GET probe
        // expected
        std::size_t gets;
        std::optional<std::uint64_t> total;
        bool resumable;
        std::string error;  // empty: success
    };
    const Reply garbage{.raw = std::string("not http at all\r\n\r\n")};
    const std::vector<Case> cases = {
        {"head enough", true, std::nullopt, std::nullopt, 0, 4000, true, ""},
        {"head without ranges, ranged probe answers", false, std::nullopt, std::nullopt, 1, 4000, true, ""},
        {"head without ranges, ranged probe fails", false, std::nullopt, Reply{.status = 500}, 1, 4000, false, ""},
        {"head broken, ranged probe decides", true, garbage, std::nullopt, 1, 4000, true, ""},
        {"head 405, ranged probe decides", true, Reply{.status = 405}, std::nullopt, 1, 4000, true, ""},
        {"head 404", true, Reply{.status = 404}, std::nullopt, 0, std::nullopt, false,
         "resource not found (404)"},
        {"head 500, ranged probe 416", true, Reply{.status = 500}, Reply{.status = 416}, 1, std::nullopt, false,
         "unexpected HTTP status 416 for "},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = "/p" + std::to_string(n++);
        server.add_file(path, pattern(4000), FileOptions{.accept_ranges_header = c.ranges_advertised});
        if (c.head) server.script(path, "HEAD", *c.head);
        if (c.get) server.script(path, "GET", *c.get);
        const auto url = url::Url::parse(server.url(path)).value();
        auto probe = protocol::probe_url(*client, url);
        EXPECT_EQ(server.request_count(path, "HEAD"), 1u) << c.name;
        EXPECT_EQ(server.request_count(path, "GET"), c.gets) << c.name;
        if (!c.error.empty()) {
            ASSERT_FALSE(probe.ok()) << c.name;
            const std::string expected = c.error.back() == ' ' ? c.error + server.url(path) : c.error;
            EXPECT_EQ(probe.error().message(), expected) << c.name;
            continue;
        }
        ASSERT_TRUE(probe.ok()) << c.name << ": " << probe.error().message();
        EXPECT_EQ(probe->total_size, c.total) << c.name;
        EXPECT_EQ(probe->resumable, c.resumable) << c.name;
        EXPECT_EQ(probe->file_name, "p" + std::to_string(n - 1)) << c.name;
    }
}

TEST_F(Download, HeadSizeStandsWhenTheRangedProbeFails) {
    const std::string body = pattern(4000);
    server.add_file("/h", body, FileOptions{.accept_ranges_header = false});
    server.script("/h", "GET", Reply{.status = 500});
    auto r = run(options("/h", dir / "h.bin"));
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
    EXPECT_TRUE(read_file(dir / "h.bin") == body);
    EXPECT_EQ(r.result->connections, 1u);
    // One stream without Range after the failed probe.
    const auto gets = server.requests("/h", "GET");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_FALSE(gets[1].range().has_value());
}

// ---------------------------------------------------------------- a hostile world

namespace {

// Leaves a part file and a state file behind: of two segments the first fails for good.
void leave_half_done(HttpServer& server, const std::string& path, const fs::path& target,
                     const std::function<Result<DownloadResult, DownloadError>(DownloadOptions)>& run_it,
                     DownloadOptions o) {
    server.script(path, "GET", Reply{.status = 503});
    o.connections = 2;
    o.max_retries = 0;
    auto r = run_it(std::move(o));
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(fs::exists(target.string() + ".zyq.state"));
}

}  // namespace

// A link planted at the state file is not followed, and a state file that others could read
// is made owner-only.
TEST_F(Download, StateFileIsNeverWrittenThroughALinkAndIsOwnerOnly) {
    server.add_file("/f", pattern(600000));
    write_file(dir / "outside.json", "keep");
    fs::create_symlink(dir / "outside.json", dir / "f.bin.zyq.state");
    auto o = options("/f", dir / "f.bin");
    o.connections = 2;
    auto r = run(o);
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
    EXPECT_EQ(read_file(dir / "outside.json"), "keep");

    write_file(dir / "g.bin.zyq.state", "{}");
    ::chmod((dir / "g.bin.zyq.state").c_str(), 0644);
    leave_half_done(server, "/f", dir / "g.bin", [&](DownloadOptions x) { return run(std::move(x)).result; },
                    options("/f", dir / "g.bin"));
    struct stat st{};
    ASSERT_EQ(::lstat((dir / "g.bin.zyq.state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A file that changes while its segments are fetched is never completed from two versions: a
// new total in Content-Range, or an If-Range that no longer matches, is refused.
TEST_F(Download, FileThatChangesBetweenSegmentsIsNeverSpliced) {
    struct Case {
        const char* name;
        FileOptions before, after;
        std::size_t after_size;
    };
    const Case cases[] = {
        {"new size, no validator", {}, {}, 700000},
        {"same size, new ETag", {.etag = "\"v1\""}, {.etag = "\"v2\""}, 600000},
        {"same size, new date", {.last_modified = "Mon, 01 Jan 2024 00:00:00 GMT"},
         {.last_modified = "Tue, 02 Jan 2024 00:00:00 GMT"}, 600000},
    };
    for (const auto& c : cases) {
        HttpServer s;
        s.add_file("/f", pattern(600000), c.before);
        std::atomic<bool> changed{false};
        s.on_request([&](const zyq::test::LoggedRequest& req) {
            if (req.method == "GET" && req.range() && *req.range() != "bytes=0-0" && !changed.exchange(true))
                s.add_file("/f", std::string(c.after_size, 'N'), c.after);
        });
        TempDir t;
        DownloadOptions o;
        o.url = url::Url::parse(s.url("/f")).value();
        o.output = t / "f.bin";
        o.connections = 2;
        o.max_retries = 1;
        auto r = run(o);
        EXPECT_FALSE(r.result.ok()) << c.name;
        EXPECT_FALSE(fs::exists(t / "f.bin")) << c.name;
        bool sent_if_range = false;
        for (const auto& req : s.requests("/f", "GET"))
            if (req.header("If-Range")) sent_if_range = true;
        EXPECT_EQ(sent_if_range, c.before.etag || c.before.last_modified) << c.name;
    }
}

// Without an ETag, a state file resumes only a file with the same Last-Modified.
TEST_F(Download, ResumeWithoutAnETagNeedsTheSameLastModified) {
    const std::string old_body = pattern(600000);
    const std::string new_body(600000, 'N');
    server.add_file("/f", old_body, FileOptions{.last_modified = "Mon, 01 Jan 2024 00:00:00 GMT"});
    leave_half_done(server, "/f", dir / "f.bin", [&](DownloadOptions x) { return run(std::move(x)).result; },
                    options("/f", dir / "f.bin"));
    auto state = deserialize_resume_state(read_file(dir / "f.bin.zyq.state"));
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->last_modified, "Mon, 01 Jan 2024 00:00:00 GMT");

    auto probe = protocol::probe_url(*client, url::Url::parse(server.url("/f")).value());
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(resumable_bytes(*probe, dir / "f.bin.zyq.part", dir / "f.bin.zyq.state"), 300000u);

    server.add_file("/f", new_body, FileOptions{.last_modified = "Tue, 02 Jan 2024 00:00:00 GMT"});
    auto changed = protocol::probe_url(*client, url::Url::parse(server.url("/f")).value());
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(resumable_bytes(*changed, dir / "f.bin.zyq.part", dir / "f.bin.zyq.state"), 0u);
    auto o = options("/f", dir / "f.bin");
    o.connections = 2;
    auto r = run(o);
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
    EXPECT_TRUE(read_file(dir / "f.bin") == new_body);
}

// A single stream that ends before the probed size is a cut answer: retried, never completed.
TEST_F(Download, ShortSingleStreamIsRetriedNeverCompleted) {
    const std::string body = pattern(1000);
    server.add_file("/s", body, FileOptions{.accept_ranges_header = false, .ignore_range = true});
    const std::string short_answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body.substr(0, 600);
    server.script("/s", "GET", Reply{});  // the ranged probe
    server.script("/s", "GET", Reply{.raw = short_answer}, 2);
    expect_fails_after_one_retry("/s", dir / "s.bin",
                                 "download failed after retries: stream ended prematurely (600/1000)");
    expect_completes_after_one_cut("/s", dir / "s.bin", Reply{.raw = short_answer}, body);
}

// The HEAD gives the size; the ranged probe's 200 and the plain GET carry no length, so only the
// closed connection ends the body. One that closes early is cut, as with a length.
TEST_F(Download, CloseDelimitedBodyShorterThanTheHeadSizeIsRetriedNeverCompleted) {
    const std::string body = pattern(100000);
    server.add_file("/c", body,
                    FileOptions{.accept_ranges_header = false, .ignore_range = true, .framing = zyq::test::Framing::Close});
    server.script("/c", "HEAD", Reply{.headers = {{"Content-Length", "100000"}}}, 2);
    server.script("/c", "GET", Reply{});  // the ranged probe
    server.script("/c", "GET", Reply{.drop_after = 60000}, 2);
    expect_fails_after_one_retry("/c", dir / "c.bin",
                                 "download failed after retries: stream ended prematurely (60000/100000)");
    EXPECT_EQ(server.request_count("/c", "GET"), 3u);
    expect_completes_after_one_cut("/c", dir / "c.bin", Reply{.drop_after = 60000}, body);
}

// A server that takes the connection and never answers: Ctrl-C during the probe pauses at once.
TEST_F(Download, ProbeWithoutAnAnswerHonoursCancellation) {
    zyq::test::SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    DownloadOptions o;
    o.url = url::Url::parse("http://127.0.0.1:" + std::to_string(silent.port()) + "/x").value();
    o.output = dir / "x.bin";

    CancellationToken cancel;
    std::jthread ctrl_c([&] {
        // Once the request is waiting in the queue, the probe is under way.
        silent.wait_for_connection(10000);
        cancel.cancel();
    });
    auto r = run(o, cancel);
    ctrl_c.join();
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().message(), "download paused");
    EXPECT_FALSE(fs::exists(dir / "x.bin.zyq.part"));
}
