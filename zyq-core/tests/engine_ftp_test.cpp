// An FTP download through the engine's entry: the part file it holds, what a failure leaves,
// another run's hold, and what stands at the target or the part name before the run.
#include "part_file.hpp"
#include "zyq/core/download.hpp"
#include "zyq/test/fake_ftp.hpp"
#include "zyq/test/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zyq::core::testing {
namespace {

namespace fs = std::filesystem;
using zyq::test::FakeFtp;
using zyq::test::read_file;
using zyq::test::TempDir;
using zyq::test::write_file;

url::Url parse(const std::string& text) { return url::Url::parse(text).value(); }

std::string text_of(const Result<std::uint64_t, DownloadError>& r) {
    return r.ok() ? "<ok: " + std::to_string(*r) + " bytes>" : r.error().message();
}

// The inode number of what stands at `path`; 0 when nothing does.
ino_t inode_of(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST(FtpDownloadFile, PlacesTheWholeFileAndLeavesNothingBeside) {
    for (const std::string& data : {std::string("payload"), std::string()}) {
        TempDir t;
        FakeFtp ftp({.data = data});
        auto r = ftp_download(parse(ftp.url("/f")), t / "out");
        ASSERT_TRUE(r.ok()) << text_of(r);
        EXPECT_EQ(*r, data.size());
        EXPECT_EQ(read_file(t / "out"), data);
        EXPECT_FALSE(fs::exists(t / "out.zyq.part"));
        EXPECT_FALSE(fs::exists(t / "out.zyq.state"));
    }
}

// A link planted at the target or the part file is never written through, a failed download
// leaves the earlier copy alone, and a node at the target is refused, not replaced.
TEST(FtpDownloadFile, TargetIsReplacedOnlyByThePlacementOfACompletePartFile) {
    TempDir t;
    write_file(t / "outside.txt", "keep");
    fs::create_symlink(t / "outside.txt", t / "out");
    FakeFtp ftp({.data = "new"});
    auto r = ftp_download(parse(ftp.url("/f")), t / "out");
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(read_file(t / "outside.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(t / "out"));
    EXPECT_EQ(read_file(t / "out"), "new");

    FakeFtp broken({.data = "0123456789", .end = FakeFtp::End::CloseThen426, .send_before_end = 4});
    r = ftp_download(parse(broken.url("/f")), t / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(read_file(t / "out"), "new");
    EXPECT_EQ(read_file(t / "out.zyq.part"), "0123");

    fs::remove(t / "out.zyq.part");
    fs::create_symlink(t / "outside.txt", t / "out.zyq.part");
    FakeFtp again({.data = "x"});
    r = ftp_download(parse(again.url("/f")), t / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "protocol error: create output failed: Too many levels of symbolic links (os error 40): " +
                  (t / "out.zyq.part").string());
    EXPECT_EQ(read_file(t / "outside.txt"), "keep");

    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    FakeFtp fifo({.data = "x"});
    r = ftp_download(parse(fifo.url("/f")), t / "fifo");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "protocol error: create output failed: " + (t / "fifo").string() + " is not a regular file");
    EXPECT_TRUE(fs::is_fifo(t / "fifo"));
}

// What a failed run leaves: a part file it made and received nothing into goes; one that was
// there is touched only once the server has accepted the retrieval, and then holds what arrived
// (its state file, which counted the bytes cut, gone).
TEST(FtpDownloadFile, AFailureLeavesThePartFileAsFoundOrWithWhatArrived) {
    struct Case {
        const char* name;
        FakeFtp::Script script;
        bool part_before;
        std::optional<std::string> part_after;  // none: no part file
        bool state_after;
    };
    const FakeFtp::Script login_refused{.replies = {{"PASS", "530 Login incorrect."}}};
    const FakeFtp::Script retr_refused{.replies = {{"RETR", "550 Failed to open file."}}};
    const FakeFtp::Script nothing_arrived{.data = "0123", .end = FakeFtp::End::CloseThen426, .send_before_end = 0};
    const FakeFtp::Script four_arrived{.data = "0123456789", .end = FakeFtp::End::CloseThen426, .send_before_end = 4};
    const Case cases[] = {
        {"login refused, no part file", login_refused, false, std::nullopt, false},
        {"login refused, a part file", login_refused, true, "earlier bytes", true},
        {"RETR refused, no part file", retr_refused, false, std::nullopt, false},
        {"RETR refused, a part file", retr_refused, true, "earlier bytes", true},
        {"nothing arrived, no part file", nothing_arrived, false, std::nullopt, false},
        {"four bytes arrived, no part file", four_arrived, false, "0123", false},
        {"four bytes arrived, a part file", four_arrived, true, "0123", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        if (c.part_before) {
            write_file(t / "out.zyq.part", "earlier bytes");
            write_file(t / "out.zyq.state", "{}");
        }
        FakeFtp ftp(c.script);
        auto r = ftp_download(parse(ftp.url("/f")), t / "out");
        ASSERT_FALSE(r.ok());
        ASSERT_NE(r.error().get<DownloadError::Protocol>(), nullptr) << r.error().message();
        EXPECT_FALSE(fs::exists(t / "out"));
        EXPECT_EQ(fs::exists(t / "out.zyq.part"), c.part_after.has_value());
        if (c.part_after) {
            EXPECT_EQ(read_file(t / "out.zyq.part"), *c.part_after);
        }
        EXPECT_EQ(fs::exists(t / "out.zyq.state"), c.state_after);
    }

    // A folder that does not exist: nothing is made, and the server is not asked.
    TempDir t;
    FakeFtp ftp({.data = "abc"});
    auto r = ftp_download(parse(ftp.url("/f")), t / "missing-dir/out");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "protocol error: create output failed: No such file or directory (os error 2): the part file " +
                  (t / "missing-dir/out.zyq.part").string());
    EXPECT_TRUE(ftp.commands().empty());
}

// The part file held by another run (here a claim in this process, which another open of the
// file cannot share): the FTP run fails before it asks the server anything, and neither the part
// file nor the state file changes.
TEST(FtpDownloadFile, AnotherRunsHoldFailsAtOnceAndTouchesNothing) {
    TempDir t;
    auto held = PartFile::claim(t / "out.zyq.part", t / "out");
    ASSERT_TRUE(held.ok()) << held.error().message();
    ASSERT_TRUE(held->write_at(0, std::string_view("held bytes")).ok());
    write_file(t / "out.zyq.state", "{\"state\":1}");
    const ino_t part_inode = inode_of(t / "out.zyq.part");

    FakeFtp ftp({.data = "payload"});
    auto r = ftp_download(parse(ftp.url("/f")), t / "out");
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().get<DownloadError::Io>(), nullptr);
    EXPECT_EQ(r.error().message(), "I/O error: another run is downloading " + (t / "out").string());
    EXPECT_TRUE(ftp.commands().empty());
    EXPECT_EQ(inode_of(t / "out.zyq.part"), part_inode);
    EXPECT_EQ(read_file(t / "out.zyq.part"), "held bytes");
    EXPECT_EQ(read_file(t / "out.zyq.state"), "{\"state\":1}");
    EXPECT_FALSE(fs::exists(t / "out"));
}

// A run killed between putting its file at the target and removing the part name leaves both
// names on the finished file: the next run, whatever its end, never writes into the target.
TEST(FtpDownloadFile, APartNameLeftOnTheFinishedTargetIsNeverWritten) {
    TempDir t;
    write_file(t / "out", "the finished download");
    fs::create_hard_link(t / "out", t / "out.zyq.part");

    FakeFtp broken({.data = "0123456789", .end = FakeFtp::End::CloseThen426, .send_before_end = 4});
    auto r = ftp_download(parse(broken.url("/f")), t / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(read_file(t / "out"), "the finished download");
    EXPECT_EQ(fs::hard_link_count(t / "out"), 1u);
    EXPECT_EQ(read_file(t / "out.zyq.part"), "0123");

    fs::remove(t / "out.zyq.part");
    fs::create_hard_link(t / "out", t / "out.zyq.part");
    FakeFtp ftp({.data = "new"});
    r = ftp_download(parse(ftp.url("/f")), t / "out");
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(read_file(t / "out"), "new");
    EXPECT_FALSE(fs::exists(t / "out.zyq.part"));
}

}  // namespace zyq::core::testing
