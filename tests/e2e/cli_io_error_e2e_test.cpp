// `zyq_cli` runs that end on a failed file operation: the error names the file it was met on,
// and what happened to it where that is known. Against the scripted loopback server, throttled
// where the test acts on a run's part file while the run goes on.
#include "e2e_support.hpp"
#include "zyq/test/http_server.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace zyq::e2e;
using zyq::test::FileOptions;
using zyq::test::HttpServer;
const std::string kCli = ZYQ_CLI_BINARY;

// Each run starts in a folder of its own, so that the paths it is given and names are relative.
TEST(CliIoErrors, TheErrorNamesTheFile) {
    const std::string body = random_bytes(1024 * 1024, 11);
    HttpServer server;
    // About three seconds for a whole run: time enough to act on its part file while it goes on.
    server.add_file("/segmented.bin", body, FileOptions{.throttle_bps = body.size() / 3 / 4});
    server.add_file("/stream.bin", body,
                    FileOptions{.accept_ranges_header = false, .ignore_range = true, .throttle_bps = body.size() / 3});
    server.add_file("/small.bin", "small");

    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Removed as soon as the run has written to it (set: the run has claimed it), while the
        // run goes on; empty: nothing is done beside the run.
        std::string remove_mid_run;
        std::string err;
    };
    const std::string removed = "Error: I/O error: No such file or directory (os error 2): the part file "
                                "f.bin.zyq.part was removed by another process\n";
    const Case cases[] = {
        {"part file removed, one stream", {"get", "-o", "f.bin", server.url("/stream.bin")}, "f.bin.zyq.part", removed},
        {"part file removed, segmented",
         {"get", "-n", "4", "-o", "f.bin", server.url("/segmented.bin")},
         "f.bin.zyq.part",
         removed},
        // Not a folder that exists, so it is the target itself, and its part file has nowhere to go.
        {"output in a missing folder",
         {"get", "-o", "missing/sub/", server.url("/small.bin")},
         "",
         "Error: I/O error: No such file or directory (os error 2): the part file missing/sub/.zyq.part\n"},
        {"output below a file",
         {"get", "-o", "occupied/f.bin", server.url("/small.bin")},
         "",
         "Error: I/O error: Not a directory (os error 20): the folder occupied cannot be made\n"},
        {"batch file missing",
         {"batch", "missing.txt"},
         "",
         "Error: No such file or directory (os error 2): missing.txt\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "occupied", "keep me");
        RunResult r;
        if (c.remove_mid_run.empty()) {
            r = run(kCli, c.args, {}, dir.path());
        } else {
            Child child(kCli, c.args, {}, dir.path());
            const fs::path part = dir / c.remove_mid_run;
            ASSERT_TRUE(eventually([&] { return size_of(part) > 0; }));
            fs::remove(part);
            r = child.wait();
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(dir / "f.bin"));
        EXPECT_EQ(read_file(dir / "occupied"), "keep me");
    }
}

}  // namespace
