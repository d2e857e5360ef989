// The download entry, the single stream and the segmented transfer against the scripted
// loopback server and the real HTTP client: the probe, the plan, retries, cut answers and
// failures. Placing the target, resuming and stalls have files of their own.
#include "engine_download_fixture.hpp"
#include "resume_state.hpp"
#include "zyq/protocol/fetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace zyq::core::testing {

// 1,000,000 bytes over three connections gives segments of 333,334, 333,333 and 333,333 bytes,
// with the leftover byte in the first one, as the expected Range headers show.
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
    // Both sidecar files, named by appending .zyq.part and .zyq.state to the target, must be gone
    // after a completed run.
    EXPECT_FALSE(fs::exists(dir / "data.bin.zyq.part"));
    EXPECT_FALSE(fs::exists(dir / "data.bin.zyq.state"));

    // The HEAD answer was enough: no one-byte probe; one request per planned segment.
    EXPECT_EQ(server.request_count("/data.bin", "HEAD"), 1u);
    // segment_ranges sorts the headers and drops the one-byte probe, so the order in which workers
    // start does not matter.
    EXPECT_EQ(segment_ranges("/data.bin"),
              (std::vector<std::string>{"bytes=0-333333", "bytes=333334-666666", "bytes=666667-999999"}));
    EXPECT_EQ(server.requests("/data.bin", "GET").size(), 3u);
    EXPECT_LE(server.peak_active_requests(), 3u);

    EXPECT_EQ(r.last.status, DownloadStatus::Completed);
    EXPECT_EQ(r.last.file_name, "data.bin");
    EXPECT_EQ(r.last.downloaded_bytes, 1000000u);
    EXPECT_EQ(r.last.total_bytes, 1000000u);
    // The final report has status Completed and counts no active connections.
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
    // Each 1 MiB segment cut every 307,200 bytes needs ceil(1048576 / 307200) = 4 requests, so
    // four segments need 16. The second request of segment 0 must resume at exactly byte 307200.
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
    // Both a zero and a nonzero connection count resume the same eight-segment table. For zero,
    // the peak is checked against at most one request at a time.
    for (std::uint32_t connections : {0u, 2u}) {
        server.clear_log();
        const fs::path target = dir / ("out" + std::to_string(connections));
        // The part file is prefilled with 'G' bytes, so any range the run fails to rewrite shows
        // up in the body comparison.
        write_file(target.string() + ".zyq.part", std::string(body.size(), 'G'));
        write_file(target.string() + ".zyq.state", "{\"url\":\"" + server.url("/f") +
                                                       "\",\"total_bytes\":524288,\"segments\":[" + segments + "]}");
        auto o = options("/f", target);
        o.connections = connections;
        auto r = run(o);
        ASSERT_TRUE(r.result.ok()) << r.result.error().message();
        EXPECT_TRUE(read_file(target) == body);
        // All eight stored segments are fetched, none merged or skipped, whatever the connection
        // count.
        EXPECT_EQ(segment_ranges("/f").size(), 8u);
        EXPECT_LE(server.peak_active_requests(), std::max(connections, 1u)) << connections;
    }
}

// A token cancelled before the call gives the paused error with no request sent and no output
// folder made. The only report is the initial Connecting one, with the file name taken from the
// output path.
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

// A 404 answer to HEAD is final: neither the ranged probe nor any transfer GET follows.
TEST_F(Download, HeadNotFoundEndsWithoutAGet) {
    auto r = run(options("/missing", dir));
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().message(), "protocol error: resource not found (404)");
    EXPECT_EQ(server.request_count("/missing", "GET"), 0u);
}

// The scheme is checked before any connection is attempted.
TEST_F(Download, UnsupportedSchemeIsRefusedBeforeAnyRequest) {
    DownloadOptions o;
    o.url = url::Url::parse("ftp://127.0.0.1:1/x").value();
    o.output = dir / "x";
    auto r = run(o);
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().message(), "protocol error: unsupported URL scheme: ftp");
}

// The refused HEAD makes the one-byte ranged GET the first GET, and its answer gives the size.
// 700,000 bytes split in two gives 0-349999 and 350000-699999.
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

TEST_F(Download, SingleStreamRetriesFromAnEmptiedPartFile) {
    const std::string body = pattern(300000);
    server.add_file("/s", body, FileOptions{.accept_ranges_header = false, .ignore_range = true});
    // The first GET is the probe; then two broken attempts, the second cut after 1000 bytes.
    server.script("/s", "GET", Reply{.status = 500});
    server.script("/s", "GET", Reply{.status = 500});
    // The transfer attempts get a 500, then a cut answer, and then the unscripted fourth GET
    // delivers the whole body; this needs at least two retries by default.
    server.script("/s", "GET", Reply{.drop_after = 100000});
    auto o = options("/s", dir / "s.bin");
    auto r = run(o);
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
    // bytes counts only the successful attempt, not the bytes written by the cut attempt before
    // it.
    EXPECT_EQ(r.result->bytes, 300000u);
    EXPECT_EQ(r.result->connections, 1u);
    EXPECT_TRUE(read_file(dir / "s.bin") == body);
    // HEAD, the ranged probe (answered 500), then three transfer attempts without Range.
    const auto gets = server.requests("/s", "GET");
    ASSERT_EQ(gets.size(), 4u);
    EXPECT_EQ(gets[0].range(), "bytes=0-0");
    for (std::size_t i = 1; i < gets.size(); ++i) EXPECT_FALSE(gets[i].range().has_value());
    // The single stream writes no resume state, so no state file exists after a retried run
    // either.
    EXPECT_FALSE(fs::exists(dir / "s.bin.zyq.state"));
}

// Every transfer GET is answered 404. With retries 0 and 2 the GET count is the probe plus 1 +
// retries attempts, that is 2 and 4, and the error returned is the last attempt's.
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

// A directory in the part file's place makes the open fail. The error names the path, and no
// transfer GET is sent, so the failure spends no retry.
TEST_F(Download, UnopenablePartFileFailsAtOnceWithoutRetries) {
    server.add_file("/s", "abc", FileOptions{.accept_ranges_header = false, .ignore_range = true});
    fs::create_directory(dir / "s.bin.zyq.part");
    auto r = run(options("/s", dir / "s.bin"));
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().message(),
              "I/O error: Is a directory (os error 21): " + (dir / "s.bin.zyq.part").string());
    // Only the probes reached the server.
    for (const auto& req : server.requests("/s", "GET")) EXPECT_EQ(req.range(), "bytes=0-0");
}

TEST_F(Download, RangedProbeWithoutATotalTakesTheSingleStream) {
    const std::string body = pattern(5000);
    server.add_file("/u", body, FileOptions{.accept_ranges_header = false});
    // A Content-Range total of * leaves the size unknown even though the probe was answered 206.
    server.script("/u", "GET",
                  Reply{.raw = std::string("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/*\r\n"
                                           "Content-Length: 1\r\nConnection: close\r\n\r\nx")});
    auto r = run(options("/u", dir / "u.bin"));
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
    EXPECT_EQ(r.result->bytes, 5000u);
    EXPECT_TRUE(read_file(dir / "u.bin") == body);
    // Without a size the single stream is taken, and it keeps no state file.
    EXPECT_FALSE(fs::exists(dir / "u.bin.zyq.state"));
}

// A size of zero is not split into segments; the single stream still creates the target, empty.
TEST_F(Download, ZeroSizeTakesTheSingleStream) {
    server.add_file("/empty", "");
    auto r = run(options("/empty", dir / "e"));
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
    EXPECT_EQ(r.result->bytes, 0u);
    EXPECT_EQ(r.result->connections, 1u);
    EXPECT_TRUE(fs::exists(dir / "e"));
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
    // The other segment runs to its end before the error is returned, so the saved table records
    // exactly one completed segment.
    auto state = deserialize_resume_state(read_file(dir / "f.bin.zyq.state"));
    ASSERT_TRUE(state.ok());
    ASSERT_EQ(state->segments.size(), 2u);
    const int done = static_cast<int>(state->segments[0].completed) + static_cast<int>(state->segments[1].completed);
    EXPECT_EQ(done, 1);
    // The part file is kept alongside the state file so that a later run can resume.
    EXPECT_TRUE(fs::exists(dir / "f.bin.zyq.part"));
}

TEST_F(Download, SpeedLimitedDownloadCompletes) {
    const std::string body = pattern(300000);
    server.add_file("/l", body);
    auto o = options("/l", dir / "l.bin");
    // The limit goes to the transfer's limiter with two connections and 64 KiB segments; only the
    // result is checked, not the timing.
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
    // A reply that is not HTTP at all leaves the HEAD unusable, which the cases treat like a
    // refused HEAD.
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
        // Every case sends exactly one HEAD. The GET count covers only the ranged probe, since
        // probe_url fetches no body.
        EXPECT_EQ(server.request_count(path, "HEAD"), 1u) << c.name;
        EXPECT_EQ(server.request_count(path, "GET"), c.gets) << c.name;
        if (!c.error.empty()) {
            ASSERT_FALSE(probe.ok()) << c.name;
            // An expected error ending in a space gets the path's full URL appended, as in the 416
            // case.
            const std::string expected = c.error.back() == ' ' ? c.error + server.url(path) : c.error;
            EXPECT_EQ(probe.error().message(), expected) << c.name;
            continue;
        }
        ASSERT_TRUE(probe.ok()) << c.name << ": " << probe.error().message();
        EXPECT_EQ(probe->total_size, c.total) << c.name;
        EXPECT_EQ(probe->resumable, c.resumable) << c.name;
        // The file name comes from the URL path; n was already advanced, so n - 1 gives this
        // case's path.
        EXPECT_EQ(probe->file_name, "p" + std::to_string(n - 1)) << c.name;
    }
}

// The HEAD gives 4000 bytes but no ranges, and the ranged probe fails. The size still stands, and
// the transfer is a single GET without Range.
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

// A single stream that ends before the probed size is a cut answer: retried, never completed.
TEST_F(Download, ShortSingleStreamIsRetriedNeverCompleted) {
    // The first helper run sees the probe and two short answers, so both attempts fail. The second
    // run scripts the probe and one short answer, and the unscripted full body follows.
    const std::string body = pattern(1000);
    server.add_file("/s", body, FileOptions{.accept_ranges_header = false, .ignore_range = true});
    const std::string short_answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body.substr(0, 600);
    server.script("/s", "GET", Reply{});  // the ranged probe
    server.script("/s", "GET", Reply{.raw = short_answer}, 2);
    // The message reports the bytes received against the probed size, 600 of 1000.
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
    // The HEAD is scripted once for each helper run; it carries the length that the
    // close-delimited GET answers lack.
    server.script("/c", "HEAD", Reply{.headers = {{"Content-Length", "100000"}}}, 2);
    server.script("/c", "GET", Reply{});  // the ranged probe
    server.script("/c", "GET", Reply{.drop_after = 60000}, 2);
    expect_fails_after_one_retry("/c", dir / "c.bin",
                                 "download failed after retries: stream ended prematurely (60000/100000)");
    // The first run makes three GETs: the ranged probe and its two cut attempts.
    EXPECT_EQ(server.request_count("/c", "GET"), 3u);
    expect_completes_after_one_cut("/c", dir / "c.bin", Reply{.drop_after = 60000}, body);
}

}  // namespace zyq::core::testing
