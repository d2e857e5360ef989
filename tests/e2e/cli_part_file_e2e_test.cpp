// `zyq_cli get` while something else acts on its part file: a sync tool that renames a copy over
// it before the run is stopped, and a second run of the same command. Against the scripted
// loopback server, throttled so that the first run is still going when the test acts.
#include "e2e_support.hpp"
#include "zyq/test/http_server.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zyq::e2e;
using zyq::test::FileOptions;
using zyq::test::HttpServer;
const std::string kCli = ZYQ_CLI_BINARY;

// The state file's segments at `path` as read now; none while it is missing or being written.
std::optional<std::vector<StateSegment>> read_state(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    return state_segments(read_file(path));
}

// Bytes the state file counts as downloaded.
std::uint64_t recorded(const fs::path& state_path) {
    std::uint64_t sum = 0;
    if (auto state = read_state(state_path))
        for (const auto& s : *state) sum += s.downloaded;
    return sum;
}

// Whether the state file counts a byte as downloaded that `file` does not hold as `body` has it.
bool records_a_byte_missing_from(const fs::path& state_path, const std::string& file, const std::string& body) {
    auto state = read_state(state_path);
    if (!state) return false;
    for (const auto& s : *state)
        for (std::uint64_t i = s.start; i < s.start + s.downloaded && i < file.size(); ++i)
            if (file[i] != body[i]) return true;
    return false;
}

// A sync or backup tool copies the part file and renames the copy over it while the download
// runs; the run goes on writing the file it opened, and its state file records those bytes.
// Stopped then (Ctrl-C or kill -9), the same command run again must not take them from the copy.
TEST(CliPartFile, CopyRenamedOverThePartFileIsNeverResumedAsIfItHeldTheRun) {
    const std::string body = random_bytes(2 * 1024 * 1024, 5);
    struct Case {
        const char* name;
        std::string connections;
        int signal;
    };
    for (const Case& c : {Case{"-n 1, Ctrl-C", "1", SIGINT}, Case{"-n 8, Ctrl-C", "8", SIGINT},
                          Case{"-n 1, kill -9", "1", SIGKILL}, Case{"-n 8, kill -9", "8", SIGKILL}}) {
        SCOPED_TRACE(c.name);
        HttpServer server;
        // About eight seconds for the whole file, however many connections share it.
        const std::uint64_t per_connection = body.size() / 8 / std::stoul(c.connections);
        server.add_file("/f.bin", body, FileOptions{.etag = "\"v1\"", .throttle_bps = per_connection});
        TempDir out;
        const auto target = out / "f.bin";
        const auto part = out / "f.bin.zyq.part";
        const auto state = out / "f.bin.zyq.state";
        const std::vector<std::string> args = {"get", "-n", c.connections, "-o", target.string(),
                                               server.url("/f.bin")};
        {
            Child run_1(kCli, args);
            ASSERT_TRUE(eventually([&] { return recorded(state) > 0; }));
            fs::copy_file(part, out / "copy");
            fs::rename(out / "copy", part);
            const std::string copy = read_file(part);
            ASSERT_TRUE(eventually([&] { return records_a_byte_missing_from(state, copy, body); }));
            run_1.signal(c.signal);
            const auto r = run_1.wait();
            if (c.signal == SIGINT) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "Error: download paused\n");
            } else {
                EXPECT_EQ(r.status, 128 + SIGKILL);
            }
        }
        EXPECT_FALSE(fs::exists(target));

        // Served at full speed from here on.
        server.add_file("/f.bin", body, FileOptions{.etag = "\"v1\""});
        auto again = run(kCli, args);
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(read_file(target) == body);
        EXPECT_FALSE(fs::exists(part));
        EXPECT_FALSE(fs::exists(state));
    }
}

// The same command started again while the first still runs: the second fails at once and
// touches neither the part file nor the state file, and the first completes with every byte
// right. For a server without ranges (one stream, which empties the part file as it starts) and
// a segmented one.
TEST(CliPartFile, SecondRunOfTheSameOutputFailsAndLeavesTheFirstAlone) {
    const std::string body = random_bytes(1024 * 1024, 6);
    for (bool ranges : {false, true}) {
        SCOPED_TRACE(ranges ? "segmented" : "single stream");
        HttpServer server;
        // About three seconds for the first run.
        server.add_file("/f.bin", body,
                        FileOptions{.accept_ranges_header = ranges,
                                    .ignore_range = !ranges,
                                    .throttle_bps = ranges ? body.size() / 3 / 4 : body.size() / 3});
        TempDir out;
        const auto target = out / "f.bin";
        const auto part = out / "f.bin.zyq.part";
        const auto state = out / "f.bin.zyq.state";
        const std::vector<std::string> args = {"get", "-n", "4", "-o", target.string(), server.url("/f.bin")};

        Child first(kCli, args);
        if (ranges) {
            ASSERT_TRUE(eventually([&] { return recorded(state) > 0; }));
        } else {
            ASSERT_TRUE(eventually([&] { return size_of(part) > 0; }));
        }
        const ino_t part_inode = inode_of(part);
        const ino_t state_inode = inode_of(state);
        const std::uint64_t written = size_of(part);

        auto second = run(kCli, args);
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.err, "Error: I/O error: another run is downloading " + target.string() + "\n");
        EXPECT_EQ(inode_of(part), part_inode);
        EXPECT_EQ(inode_of(state), state_inode);
        EXPECT_GE(size_of(part), written);
        EXPECT_FALSE(fs::exists(target));

        const auto r = first.wait();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(target) == body);
        // The second run asked for no byte of the body.
        std::size_t transfers = 0;
        for (const auto& q : server.requests("/f.bin", "GET"))
            if (q.range() != "bytes=0-0") ++transfers;
        EXPECT_EQ(transfers, ranges ? 4u : 1u);
    }
}

}  // namespace
