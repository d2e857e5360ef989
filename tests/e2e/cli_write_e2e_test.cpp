// `zyq_cli get` when the local side fails: a kill right after a write of the resume-state file,
// and a disk that fills up. Against the scripted loopback server.
#include "e2e_support.hpp"
#include "zyq/test/http_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace zyq::e2e;
using zyq::test::FileOptions;
using zyq::test::Framing;
using zyq::test::HttpServer;
const std::string kCli = ZYQ_CLI_BINARY;

// The bytes a server sent for the segment requests it logged ("bytes=a-b").
std::uint64_t requested_bytes(const HttpServer& server, const std::string& path) {
    std::uint64_t sum = 0;
    for (const auto& r : server.requests(path, "GET")) {
        const auto range = r.range();
        if (!range || *range == "bytes=0-0") continue;
        std::uint64_t a = 0, b = 0;
        if (std::sscanf(range->c_str(), "bytes=%lu-%lu", &a, &b) == 2) sum += b - a + 1;
    }
    return sum;
}

// Killed right after the state write that first marks a segment finished (the moment when the
// new text is shorter than the one it covers): the file must still be a whole record, and the
// next run must fetch only what it does not record.
TEST(CliWrite, KillAfterAStateWriteLosesNothingTheFileRecords) {
    HttpServer server;
    // Two segments of 800,000 bytes, served slowly enough for several state writes on the way,
    // each recording counts of the same number of digits as the finished segment.
    const std::string body = random_bytes(1600000, 7);
    server.add_file("/f.bin", body, FileOptions{.etag = "\"s1\"", .throttle_bps = 1000000});
    TempDir out;
    const auto target = out / "f.bin";
    const auto state_path = out / "f.bin.zyq.state";
    const std::vector<std::string> args = {"get", "-n", "2", "-o", target.string(), server.url("/f.bin")};

    // Under AddressSanitizer the preloaded library comes before its runtime, which it refuses
    // unless told that the order is wanted; the run's own settings (where reports go) stay.
    const char* asan_options = std::getenv("ASAN_OPTIONS");
    const std::string options =
        (asan_options && *asan_options ? std::string(asan_options) + ":" : "") + "verify_asan_link_order=0";
    auto killed = run(kCli, args, {{"LD_PRELOAD", ZYQ_KILL_AFTER_STATE_WRITE}, {"ASAN_OPTIONS", options}});
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    const std::string text = read_file(state_path);
    auto state = state_segments(text);
    ASSERT_TRUE(state) << text;
    std::uint64_t missing = 0;
    bool some_finished = false;
    for (const auto& s : *state) {
        missing += s.end - s.start + 1 - s.downloaded;
        some_finished = some_finished || s.completed;
    }
    EXPECT_TRUE(some_finished) << text;

    server.clear_log();
    auto again = run(kCli, args);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(requested_bytes(server, "/f.bin"), missing);
    EXPECT_TRUE(read_file(target) == body);
}

// A body of unknown size on a disk that fills up: the body is sent once, and the error is the
// system's, not a retry from byte 0.
TEST(CliWrite, FullDiskEndsTheDownloadAtTheFirstFailedWrite) {
    if (run("/usr/bin/unshare", {"-m", "true"}).status != 0) GTEST_SKIP() << "no private mount namespace here";
    HttpServer server;
    server.add_file("/big.bin", random_bytes(4 * 1024 * 1024, 9),
                    FileOptions{.accept_ranges_header = false, .ignore_range = true, .framing = Framing::Close});
    TempDir out;
    const auto disk = out / "disk";
    fs::create_directories(disk);
    // The tmpfs is mounted in the child's own mount namespace and goes with it.
    auto r = run("/usr/bin/unshare", {"-m", "sh", "-c",
                             "mount -t tmpfs -o size=1m zyq-full \"$1\" && exec \"$2\" get -o \"$1/big.bin\" \"$3\"",
                             "sh", disk.string(), kCli, server.url("/big.bin")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "Error: I/O error: No space left on device (os error 28): the part file " +
                         (disk / "big.bin.zyq.part").string() + "\n");
    // The one-byte probe, then one transfer of the body.
    std::size_t body_requests = 0;
    for (const auto& q : server.requests("/big.bin", "GET"))
        if (q.range() != "bytes=0-0") ++body_requests;
    EXPECT_EQ(body_requests, 1u);
}

}  // namespace
