// Where a download lands: the target's name (from the URL, the server, numbered, shortened),
// a target or part file that is not a regular file, the checksum that decides the placement,
// and a part file that another process replaces, copies or moves before it is placed.
#include "engine_download_fixture.hpp"
#include "part_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>

namespace zyq::core::testing {
namespace {

// The SHA-256 of `bytes`, as a check against a digest of zeros reports it.
std::string sha256_hex(const fs::path& scratch, const std::string& bytes) {
    write_file(scratch, bytes);
    auto r = crypto::verify_checksum(scratch, std::string(64, '0'), crypto::ChecksumAlgorithm::Sha256);
    fs::remove(scratch);
    return r.error().get<crypto::ChecksumError::Mismatch>()->actual;
}

// Seams for one run: `at` for each step of the placement, and whether hard links are refused.
void set_seams(std::function<void(PlacementStep)> at, bool without_links = false) {
    PartFileSeams seams;
    seams.at = std::move(at);
    seams.without_links = without_links;
    set_part_file_seams(std::move(seams));
}

// The names in `folder`.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace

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
    EXPECT_EQ(r.result.error().message(), "I/O error: Is a directory (os error 21): " + (dir / "sub").string());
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
                set_seams(
                    [&](PlacementStep step) {
                        if (step != PlacementStep::BeforePlacing || swap == Swap::None) return;
                        if (swap == Swap::MovedAside) fs::rename(part, folder / "moved");
                        write_file(folder / "intruder.tmp", "not the download");
                        fs::rename(folder / "intruder.tmp", part);
                    },
                    !links);
                auto r = run_guarded(options(path, out));
                set_part_file_seams({});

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

// Once the file is at the target, the part name goes only as the download's file: one that
// another process puts there after the name was found to be the download's, right before it is
// removed, stays where it was put.
TEST_F(Download, FilePutAtThePartNameAsItIsRemovedStays) {
    const std::string body = pattern(300000);
    for (bool segmented : {true, false}) {
        SCOPED_TRACE(segmented ? "segmented" : "single stream");
        const std::string path = segmented ? "/late-seg" : "/late-one";
        const fs::path folder = dir / path.substr(1);
        fs::create_directory(folder);
        const fs::path out = folder / "f.bin";
        const fs::path part = folder / "f.bin.zyq.part";
        server.add_file(path, body, FileOptions{.accept_ranges_header = segmented, .ignore_range = !segmented});
        set_seams([&](PlacementStep step) {
            if (step != PlacementStep::PartNameChecked) return;
            write_file(folder / "intruder.tmp", "not the download");
            fs::rename(folder / "intruder.tmp", part);
        });
        auto r = run_guarded(options(path, out));
        set_part_file_seams({});
        ASSERT_TRUE(r.result.ok()) << r.result.error().message();
        EXPECT_TRUE(read_file(out) == body);
        ASSERT_TRUE(fs::exists(part));
        EXPECT_EQ(read_file(part), "not the download");
        EXPECT_EQ(names_in(folder), (std::set<std::string>{"f.bin", "f.bin.zyq.part"}));
    }
}

// A run stopped at each step of its placement (the seam throws, as a kill leaves the files),
// then the same download run again: whatever the first left is settled by the second, which
// ends with the download at the target and no other name of it beside the target. Where the
// part file and its state file were left complete, nothing is fetched again.
TEST_F(Download, RunStoppedInsideThePlacementIsSettledByTheNextRun) {
    struct Killed {};
    const std::string body = pattern(300000);
    struct Case {
        const char* name;
        PlacementStep step;
        bool links;
        bool leaves_fresh_name;  // the stopped run leaves a name of the fresh form
        bool resumed;            // a segmented run after it fetches nothing
    };
    const Case cases[] = {
        {"before placing", PlacementStep::BeforePlacing, true, false, true},
        {"linked beside the part name", PlacementStep::Linked, true, true, true},
        {"at the target, part name still there", PlacementStep::AtTarget, true, false, false},
        {"part name moved aside", PlacementStep::PartNameChecked, true, true, false},
        {"no hard links, part name moved", PlacementStep::Moved, false, true, true},
    };
    int n = 0;
    for (bool segmented : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << (segmented ? "segmented, " : "single stream, ") << c.name);
            const std::string path = "/kill" + std::to_string(++n);
            const fs::path folder = dir / path.substr(1);
            fs::create_directory(folder);
            const fs::path out = folder / "f.bin";
            server.add_file(path, body, FileOptions{.accept_ranges_header = segmented, .ignore_range = !segmented});
            set_seams(
                [&](PlacementStep step) {
                    if (step == c.step) throw Killed{};
                },
                !c.links);
            EXPECT_THROW(run(options(path, out)), Killed);
            set_seams({}, !c.links);
            bool fresh_left = false;
            for (const std::string& name : names_in(folder)) fresh_left = fresh_left || name.starts_with("f.bin.zyq~");
            EXPECT_EQ(fresh_left, c.leaves_fresh_name);

            server.clear_log();
            auto again = run_guarded(options(path, out));
            set_part_file_seams({});
            ASSERT_TRUE(again.result.ok()) << again.result.error().message();
            EXPECT_TRUE(read_file(out) == body);
            EXPECT_EQ(names_in(folder), (std::set<std::string>{"f.bin"}));
            if (segmented) {
                EXPECT_EQ(segment_ranges(path).empty(), c.resumed);
            }
        }
}

// Names that only look like the placement's, or that another program gave the part file, are
// never removed, and a part file that still has another name is never written into: neither a
// user's links to it nor the finished file moved away from the target after a run stopped
// between placing it and removing its part name. The next run starts a new part file.
TEST_F(Download, NamesThePlacementDidNotMakeStayAndAreNeverWrittenInto) {
    const std::string body = pattern(300000);
    server.add_file("/k", body, {.accept_ranges_header = false, .ignore_range = true});
    const fs::path part = dir / "k.bin.zyq.part";
    const std::string kept(1000, 'x');
    write_file(part, kept);
    const std::set<std::string> links{"k.bin.zyq~ab12", "k.bin.zyq.q7z0", "k.bin.backup"};
    for (const std::string& name : links) fs::create_hard_link(part, dir / name);
    auto r = run(options("/k", dir / "k.bin"));
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
    EXPECT_TRUE(read_file(dir / "k.bin") == body);
    std::set<std::string> left = links;
    left.insert("k.bin");
    EXPECT_EQ(names_in(dir), left);
    for (const std::string& name : links) EXPECT_EQ(read_file(dir / name), kept) << name;

    // The finished file moved elsewhere while the part name still names it: a run on a server
    // without ranges, which empties its part file first, and fails, leaves it as it was.
    struct Killed {};
    const fs::path folder = dir / "moved";
    fs::create_directory(folder);
    server.add_file("/m", body, {.accept_ranges_header = false, .ignore_range = true});
    set_seams([&](PlacementStep step) {
        if (step == PlacementStep::AtTarget) throw Killed{};
    });
    EXPECT_THROW(run(options("/m", folder / "m.bin")), Killed);
    set_part_file_seams({});
    fs::rename(folder / "m.bin", folder / "elsewhere.bin");
    server.script("/m", "GET", Reply{.status = 500}, 100);
    auto o = options("/m", folder / "m.bin");
    o.max_retries = 0;
    auto failed = run(o);
    ASSERT_FALSE(failed.result.ok());
    EXPECT_TRUE(read_file(folder / "elsewhere.bin") == body) << "the moved file was written into";
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"elsewhere.bin"}));
}

// Where no hard link can be made, the part name itself moves to the fresh name on its way to the
// target. When the rename onto the target then fails and another file has taken the part name,
// the finished download stays under the fresh name, which the error names, and the next run
// takes it up as its part file; the other file is never removed.
TEST_F(Download, FailedPlacementKeepsTheDownloadUnderANameOfOurs) {
    const std::string body = pattern(300000);
    server.add_file("/fail", body);
    const fs::path out = dir / "f.bin";
    const fs::path part = dir / "f.bin.zyq.part";
    set_seams(
        [&](PlacementStep step) {
            if (step != PlacementStep::Moved) return;
            fs::create_directories(out / "inside");
            write_file(dir / "intruder.tmp", "not the download");
            fs::rename(dir / "intruder.tmp", part);
        },
        true);
    auto r = run(options("/fail", out));
    set_part_file_seams({});
    ASSERT_FALSE(r.result.ok());
    std::string fresh;
    for (const std::string& name : names_in(dir))
        if (name.starts_with("f.bin.zyq~")) fresh = name;
    ASSERT_FALSE(fresh.empty());
    EXPECT_TRUE(read_file(dir / fresh) == body);
    EXPECT_TRUE(r.result.error().message().ends_with("; the finished download is kept at " + (dir / fresh).string()))
        << r.result.error().message();
    EXPECT_EQ(read_file(part), "not the download");

    fs::remove_all(out);
    auto again = run(options("/fail", out));
    ASSERT_TRUE(again.result.ok()) << again.result.error().message();
    EXPECT_TRUE(read_file(out) == body);
    // The other file went under the name the download had, made for another file: it stays.
    const std::set<std::string> names = names_in(dir);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(read_file(dir / *std::next(names.begin())), "not the download");
}

// A run killed between placing its file and removing the part name leaves both names on the
// finished file. The next run must not write into it: on a server without ranges the single
// stream empties its part file first, and a failed transfer would leave the target emptied.
TEST_F(Download, PartNameLeftOnThePlacedFileNeverTouchesTheTarget) {
    const std::string placed = pattern(5000);
    write_file(dir / "p.bin", placed);
    fs::create_hard_link(dir / "p.bin", dir / "p.bin.zyq.part");
    server.add_file("/p", pattern(7000), {.accept_ranges_header = false, .ignore_range = true});
    server.script("/p", "GET", Reply{.status = 500}, 100);
    auto o = options("/p", dir / "p.bin");
    o.max_retries = 0;
    auto r = run(o);
    ASSERT_FALSE(r.result.ok());
    EXPECT_TRUE(read_file(dir / "p.bin") == placed) << "the finished file was written into";
    struct stat target{};
    ASSERT_EQ(::stat((dir / "p.bin").c_str(), &target), 0);
    EXPECT_EQ(target.st_nlink, 1u);
    // The new part file of the failed run, empty, went with it.
    EXPECT_FALSE(fs::exists(dir / "p.bin.zyq.part"));
}

}  // namespace zyq::core::testing

namespace zyq::core::testing {

// What the lock call answers decides: another run's lock (EAGAIN, EACCES) stops the run at once,
// its part file untouched; a file system that gives no lock (NFS without its lock service, one
// that does not know the call) lets the download go on without it, with one line on standard
// error. A run that fails leaves no empty part file that it made.
TEST_F(Download, LockRefusalsStopOnlyWhereAnotherRunHoldsThePartFile) {
    const std::string body = pattern(300000);
    struct Case {
        const char* name;
        int error;
        bool server_fails;
    };
    const Case cases[] = {
        {"EAGAIN", EAGAIN, false},           {"EACCES", EACCES, false}, {"ENOLCK", ENOLCK, false},
        {"EOPNOTSUPP", EOPNOTSUPP, false},   {"ENOSYS", ENOSYS, false}, {"ENOLCK, server fails", ENOLCK, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/lock" + std::to_string(++n);
        const fs::path out = dir / (path.substr(1) + ".bin");
        const fs::path part = out.string() + ".zyq.part";
        // A failing server without ranges: one stream, which writes nothing before it fails.
        server.add_file(path, body, {.accept_ranges_header = !c.server_fails, .ignore_range = c.server_fails});
        if (c.server_fails) server.script(path, "GET", Reply{.status = 500}, 100);
        const bool held = c.error == EAGAIN || c.error == EACCES;
        // Another run's part file is there before it holds it.
        if (held) write_file(part, "another run's bytes");
        PartFileSeams seams;
        seams.lock = [&](int) { return c.error; };
        set_part_file_seams(std::move(seams));
        ::testing::internal::CaptureStderr();
        auto o = options(path, out);
        o.max_retries = 0;
        auto r = run(o);
        const std::string err = ::testing::internal::GetCapturedStderr();
        set_part_file_seams({});
        const std::string warning = "Warning: the part file " + part.string() + " cannot be locked (" +
                                    platform::IoError::from_errno(c.error).message() +
                                    "): another run of this output would not be stopped\n";
        if (held) {
            ASSERT_FALSE(r.result.ok());
            EXPECT_EQ(r.result.error().message(), "I/O error: another run is downloading " + out.string());
            EXPECT_EQ(read_file(part), "another run's bytes");
            EXPECT_EQ(err, "");
            EXPECT_EQ(server.request_count(path, "GET"), 0u);
        } else if (c.server_fails) {
            ASSERT_FALSE(r.result.ok());
            EXPECT_EQ(err, warning);
            EXPECT_FALSE(fs::exists(part));
        } else {
            ASSERT_TRUE(r.result.ok()) << r.result.error().message();
            EXPECT_TRUE(read_file(out) == body);
            EXPECT_EQ(err, warning);
            EXPECT_FALSE(fs::exists(part));
        }
        EXPECT_FALSE(fs::exists(out.string() + ".zyq.state"));
    }
}

}  // namespace zyq::core::testing
