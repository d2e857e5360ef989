// A download that goes on from an earlier run: the state file (what it records, how it is
// written, when it is trusted) and the validators that keep two versions of a file apart.
#include "engine_download_fixture.hpp"
#include "part_file.hpp"
#include "resume_state.hpp"
#include "segmented.hpp"
#include "zyq/protocol/fetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace zyq::core::testing {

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
    // Which part file the state says it was written for: none (an older build's state), the
    // one at the part path, or another (the one a copy was renamed over).
    enum class Written { Unsaid, ForThisFile, ForAnother };
    struct Case {
        const char* name;
        std::string state_url;
        std::optional<std::string> etag;
        std::uint64_t part_len;
        std::string segments;
        std::vector<std::string> ranges;  // the segment requests that follow
        Written written = Written::Unsaid;
    };
    const std::string half = R"([{"index":0,"start":0,"end":499,"downloaded":500,"completed":true},)"
                             R"({"index":1,"start":500,"end":999,"downloaded":100,"completed":false}])";
    const std::string gap = R"([{"index":0,"start":0,"end":399,"downloaded":400,"completed":true},)"
                            R"({"index":1,"start":500,"end":999,"downloaded":100,"completed":false}])";
    const std::string done = R"([{"index":0,"start":0,"end":599,"downloaded":600,"completed":true}])";
    const std::vector<std::string> resumed = {"bytes=600-999"};
    const std::vector<std::string> fresh = {"bytes=0-999"};
    const std::vector<Case> cases = {
        {"matching, from an older build", url, "\"tag\"", 1000, half, resumed},
        {"matching, written for this part file", url, "\"tag\"", 1000, half, resumed, Written::ForThisFile},
        {"written for another part file", url, "\"tag\"", 1000, half, fresh, Written::ForAnother},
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
        std::string identity;
        if (c.written != Written::Unsaid) {
            struct stat st{};
            ASSERT_EQ(::stat((c.written == Written::ForThisFile ? dir / "r.bin.zyq.part" : dir).c_str(), &st), 0);
            identity = ",\"part_inode\":" + std::to_string(st.st_ino);
        }
        write_file(dir / "r.bin.zyq.state",
                   "{\"url\":\"" + c.state_url + "\",\"total_bytes\":1000,\"etag\":" +
                       (c.etag ? "\"" + std::regex_replace(*c.etag, std::regex("\""), "\\\"") + "\"" : "null") +
                       ",\"last_modified\":null,\"segments\":" + c.segments + identity + "}");
        auto o = options("/r", target);
        o.connections = 1;
        o.min_segment_size = 1;
        auto r = run(o);
        ASSERT_TRUE(r.result.ok()) << c.name << ": " << r.result.error().message();
        EXPECT_TRUE(read_file(target) == body) << c.name;
        EXPECT_EQ(segment_ranges("/r"), c.ranges) << c.name;
    }
}

// A paused download whose part file is deleted and an older copy written back under its name (a
// restore from a backup) may find the copy given the deleted file's inode number. The seam
// makes that certain: every file reads as inode 77, with the birth time the case gives. The
// state is trusted only when each mark it records matches the file there now; where no birth
// time is known, the number alone decides, as in older builds.
TEST_F(Download, PartFileWrittenBackWithTheSameNumberIsNotResumed) {
    const std::string body = pattern(600000);
    struct Case {
        const char* name;
        std::optional<std::uint64_t> birth_before, birth_after;
        bool restored;  // the part file deleted and an older copy written back
        bool resumed;
    };
    const Case cases[] = {
        {"the same file", 1, 1, false, true},
        {"written back, another birth time", 1, 2, true, false},
        {"written back, no birth time now", 1, std::nullopt, true, false},
        {"the same file, no birth time known", std::nullopt, std::nullopt, false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/same-number" + std::to_string(++n);
        const fs::path out = dir / (path.substr(1) + ".bin");
        const fs::path part = out.string() + ".zyq.part";
        server.add_file(path, body, FileOptions{.etag = "\"v1\""});
        std::optional<std::uint64_t> birth = c.birth_before;
        PartFileSeams seams;
        seams.marks = [&](PartMarks& m) {
            m.inode = 77;
            m.birth_ns = birth;
        };
        set_part_file_seams(seams);
        leave_half_done(server, path, out, [&](DownloadOptions x) { return run(std::move(x)).result; },
                        options(path, out));
        auto state = deserialize_resume_state(read_file(out.string() + ".zyq.state"));
        ASSERT_TRUE(state.ok());
        EXPECT_EQ(state->part_inode, 77u);
        EXPECT_EQ(state->part_birth_ns, c.birth_before);
        if (c.restored) {
            // The older copy holds none of the bytes the state counts.
            const std::string older(body.size(), 'O');
            fs::remove(part);
            write_file(part, older);
        }
        birth = c.birth_after;
        server.clear_log();
        auto o = options(path, out);
        o.connections = 2;
        auto r = run(o);
        set_part_file_seams({});
        ASSERT_TRUE(r.result.ok()) << r.result.error().message();
        EXPECT_TRUE(read_file(out) == body) << "resumed from the copy written back";
        std::uint64_t fetched = 0;
        for (const std::string& range : segment_ranges(path)) {
            const auto dash = range.find('-');
            fetched += std::stoull(range.substr(dash + 1)) - std::stoull(range.substr(6, dash - 6)) + 1;
        }
        if (c.resumed) {
            EXPECT_LT(fetched, body.size());
        } else {
            EXPECT_EQ(fetched, body.size());
        }
    }
}

// Where the file system reports a birth time, the state records it beside the inode number.
TEST_F(Download, StateRecordsThePartFilesBirthTimeWhereOneIsKnown) {
    server.add_file("/b", pattern(600000));
    leave_half_done(server, "/b", dir / "b.bin", [&](DownloadOptions x) { return run(std::move(x)).result; },
                    options("/b", dir / "b.bin"));
    auto state = deserialize_resume_state(read_file(dir / "b.bin.zyq.state"));
    ASSERT_TRUE(state.ok());
    struct statx sx{};
    ASSERT_EQ(::statx(AT_FDCWD, (dir / "b.bin.zyq.part").c_str(), 0, STATX_INO | STATX_BTIME, &sx), 0);
    EXPECT_EQ(state->part_inode, sx.stx_ino);
    if (sx.stx_mask & STATX_BTIME) {
        EXPECT_EQ(state->part_birth_ns,
                  static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec);
    } else {
        EXPECT_EQ(state->part_birth_ns, std::nullopt);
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
    server.add_file("/f", new_body, FileOptions{.last_modified = "Tue, 02 Jan 2024 00:00:00 GMT"});
    auto changed = protocol::probe_url(*client, url::Url::parse(server.url("/f")).value());
    ASSERT_TRUE(changed.ok());
    {
        // Held only here: the run below claims the part file itself.
        const PartFile part = PartFile::claim(dir / "f.bin.zyq.part", dir / "f.bin").value();
        EXPECT_EQ(resumable_bytes(*probe, part, dir / "f.bin.zyq.state"), 300000u);
        EXPECT_EQ(resumable_bytes(*changed, part, dir / "f.bin.zyq.state"), 0u);
    }
    auto o = options("/f", dir / "f.bin");
    o.connections = 2;
    auto r = run(o);
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
    EXPECT_TRUE(read_file(dir / "f.bin") == new_body);
}

}  // namespace zyq::core::testing
