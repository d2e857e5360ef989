// A transfer or probe that receives nothing: the stall limit ends its attempt, a cancel ends it
// at once, and a transfer held back by the speed limit or a slow server is no stall.
#include "engine_download_fixture.hpp"
#include "plan.hpp"
#include "zyq/test/loopback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace zyq::core::testing {

namespace {

constexpr const char* kStalledFor300ms = "protocol error: HTTP error: connection stalled: no data received for 300 ms";

// The first and last byte of a Range value "bytes=A-B".
std::pair<std::uint64_t, std::uint64_t> range_bounds(const std::string& range) {
    std::uint64_t first = 0, last = 0;
    EXPECT_EQ(std::sscanf(range.c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last), 2) << range;
    return {first, last};
}

}  // namespace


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

}  // namespace zyq::core::testing
