/*
 * Tests the descriptor helpers against real pipes, temporary files and /proc: UniqueFd ownership,
 * exact reads and writes across short counts and signals, positional I/O, naming a file through
 * its descriptor, capped whole-file reads and the open-file limit. Each test makes its own pipe or
 * TempDir, so no test depends on descriptors left by another. The SIGUSR1 test puts the old
 * handler back before its final checks.
 */
#include "zyq/platform/fd.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "zyq/test/files.hpp"

namespace zyq::platform {
namespace {

// fcntl(F_GETFD) returns -1 for a number that names no open descriptor, so this tells closed from
// open without changing the descriptor.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhateverOwnsItLast) {
    auto p = make_pipe();
    ASSERT_TRUE(p.ok());
    const int r = p->read.get();
    const int w = p->write.get();
    // make_pipe sets close-on-exec on its ends, checked here on the read end.
    EXPECT_NE(::fcntl(r, F_GETFD) & FD_CLOEXEC, 0);
    {
        // Moving out of p->read leaves it invalid. The number r then passes through two owners,
        // and only the destruction of `other` at the end of the block closes it.
        UniqueFd moved(std::move(p->read));
        EXPECT_FALSE(p->read.valid());
        UniqueFd other;
        other = std::move(moved);
        EXPECT_TRUE(is_open(r));
    }
    EXPECT_FALSE(is_open(r));

    // release hands back the number without closing it, so w stays open until `again` takes it
    // over.
    const int raw = p->write.release();
    EXPECT_EQ(raw, w);
    EXPECT_TRUE(is_open(w));
    UniqueFd again(raw);
    EXPECT_TRUE(again.close().ok());
    EXPECT_FALSE(is_open(w));
    // close on a UniqueFd that holds nothing still succeeds, so closing twice is harmless.
    EXPECT_TRUE(again.close().ok());  // nothing held: nothing to close
}

// A writer larger than the pipe's buffer forces short writes and short reads on both sides.
TEST(WriteAllReadExact, MoveEveryByteThroughShortCounts) {
    auto p = make_pipe();
    ASSERT_TRUE(p.ok());
    std::string sent(1 << 20, '\0');
    // The bytes vary with i so that data landing at the wrong offset fails the comparison. For
    // example, i=1 gives 7, and i=251 gives 1757+1=1758, which wraps to 222 in the char.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
    std::thread writer([&] {
        auto r = write_all(p->write.get(), sent);
        EXPECT_TRUE(r.ok());
        // Closing the write end after the last byte lets the final read_some see end of file (0)
        // instead of blocking.
        p->write.reset();
    });
    std::string got(sent.size(), '\0');
    // 1 MiB is more than the pipe buffer holds, so the writer blocks partway and read_exact has to
    // loop over several short reads.
    auto r = read_exact(p->read.get(), got.data(), got.size());
    writer.join();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(got, sent);
    char extra;
    // With the writer closed, one more read returns 0, which shows that read_exact took no more
    // than it was asked for.
    auto end = read_some(p->read.get(), &extra, 1);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, 0u);
}

TEST(ReadExact, EarlyEndIsUnexpectedEof) {
    auto p = make_pipe();
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(write_all(p->write.get(), "abc").ok());
    // Only "abc" followed by end of file: a 4-byte read_exact fails with fixed text and no OS
    // code, since no system call failed.
    p->write.reset();
    char buf[4];
    auto r = read_exact(p->read.get(), buf, sizeof buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
    EXPECT_FALSE(r.error().code().has_value());
}

TEST(WriteAll, ClosedReaderIsBrokenPipe) {
    // With SIGPIPE ignored, writing to a pipe with no reader fails with EPIPE instead of ending
    // the test process.
    std::signal(SIGPIPE, SIG_IGN);
    auto p = make_pipe();
    ASSERT_TRUE(p.ok());
    p->read.reset();
    auto r = write_all(p->write.get(), "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), EPIPE);
    EXPECT_EQ(r.error().kind(), IoErrorKind::BrokenPipe);
}

// An empty handler, so SIGUSR1 interrupts a blocked read instead of ending the process.
extern "C" void ignore_signal(int) noexcept {}

// True while thread `tid` of this process waits in read(2).
bool blocked_in_read(pid_t tid) {
    // The task's syscall file starts with the number of the call the thread is in. The trailing
    // space stops a longer number that begins with the same digits from matching, and a failed
    // read counts as not blocked.
    const auto line = read_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    return line.ok() && line->starts_with(std::to_string(SYS_read) + " ");
}

// A signal handler installed without SA_RESTART makes a blocked read fail with EINTR;
// read_exact must carry on (and block again) instead of failing.
TEST(ReadExact, CarriesOnAfterAnInterruptingSignal) {
    struct sigaction sa {}, old{};
    sa.sa_handler = ignore_signal;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART, the interrupted read returns EINTR instead of being restarted by the
    // kernel.
    sa.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

    auto p = make_pipe();
    ASSERT_TRUE(p.ok());
    // 0 means the reader has not yet recorded its kernel thread id, and wait_blocked keeps
    // spinning until it has.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> finished{false};
    std::optional<Result<void, IoError>> result;
    char buf[4];
    std::thread reader([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        result.emplace(read_exact(p->read.get(), buf, sizeof buf));
        finished = true;
    });
    auto wait_blocked = [&] {
        while (!finished && (tid == 0 || !blocked_in_read(tid))) std::this_thread::yield();
    };
    // A signal sent before the reader sits in read(2) would test nothing, so wait first, or stop
    // if the reader has already returned.
    wait_blocked();
    pthread_kill(reader.native_handle(), SIGUSR1);
    // Wait until the reader has either failed or gone back to reading. The first check can
    // still see the interrupted read, so wait for a second block after a fresh signal.
    wait_blocked();
    pthread_kill(reader.native_handle(), SIGUSR1);
    wait_blocked();
    // If read_exact had given up on EINTR, finished is already true and nothing is written.
    // Otherwise "ping" fills the 4 bytes and ends the read.
    if (!finished) {
        ASSERT_TRUE(write_all(p->write.get(), "ping").ok());
    }
    reader.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error().message();
    EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST(PositionalIo, WritesAndReadsAtOffsetsWithoutMovingThePosition) {
    test::TempDir dir;
    // O_EXCL makes the open fail if "f" already exists, so the test starts from an empty file.
    auto fd = open_fd(dir / "f", O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    // Writing "world" at offset 6 before "hello " at 0 shows that each write lands at its own
    // offset; together they make the 11 bytes "hello world".
    ASSERT_TRUE(pwrite_all(fd->get(), "world", 5, 6).ok());
    ASSERT_TRUE(pwrite_all(fd->get(), "hello ", 6, 0).ok());
    EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 0);
    char buf[5];
    ASSERT_TRUE(pread_exact(fd->get(), buf, 5, 6).ok());
    EXPECT_EQ(std::string(buf, 5), "world");
    // Bytes 8 to 12 are asked for, but the file ends at 11. pread_exact fails, while pread_some
    // returns the 3 bytes there and returns 0 at offset 11.
    auto past = pread_exact(fd->get(), buf, 5, 8);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(pread_some(fd->get(), buf, 5, 8).value(), 3u);
    EXPECT_EQ(std::string(buf, 3), "rld");
    EXPECT_EQ(pread_some(fd->get(), buf, 5, 11).value(), 0u);
    ASSERT_TRUE(fd->close().ok());
    EXPECT_EQ(test::read_file(dir / "f"), "hello world");
}

// An open file gets a second name through its descriptor, never over a name that is taken and
// never once it has no name left; a name is removed only while it still names that file.
TEST(FileNames, LinkedAndRemovedThroughTheDescriptor) {
    test::TempDir dir;
    // Opened with O_PATH only, to serve as the folder that the *_at calls resolve names in.
    auto folder = open_fd(dir.path(), O_PATH | O_DIRECTORY);
    ASSERT_TRUE(folder.ok()) << folder.error().message();
    auto fd = open_fd(dir / "file", O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    ASSERT_TRUE(write_all(fd->get(), "ours").ok());
    // file_id identifies the file itself, so every name of it matches. A name that is absent
    // yields nullopt rather than an error.
    const FileId ours = file_id(fd->get()).value();
    EXPECT_EQ(file_id_at(folder->get(), "file").value(), ours);
    EXPECT_EQ(file_id_at(folder->get(), "none").value(), std::nullopt);

    ASSERT_TRUE(link_fd_at(fd->get(), folder->get(), "second").ok());
    EXPECT_EQ(file_id_at(folder->get(), "second").value(), ours);
    test::write_file(dir / "taken", "theirs");
    auto taken = link_fd_at(fd->get(), folder->get(), "taken");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().code(), EEXIST);
    EXPECT_EQ(test::read_file(dir / "taken"), "theirs");

    // Another file, or nothing, at the name: left alone.
    EXPECT_FALSE(unlink_if_same(folder->get(), "taken", ours).value());
    EXPECT_EQ(test::read_file(dir / "taken"), "theirs");
    EXPECT_FALSE(unlink_if_same(folder->get(), "none", ours).value());
    // "link" leads to "file", but unlink_if_same judges the name itself, which is a link and not
    // our file, so the link stays.
    ASSERT_TRUE(::symlink("file", (dir / "link").c_str()) == 0);
    EXPECT_FALSE(unlink_if_same(folder->get(), "link", ours).value());
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));

    EXPECT_TRUE(unlink_if_same(folder->get(), "second", ours).value());
    EXPECT_TRUE(unlink_if_same(folder->get(), "file", ours).value());
    // Both names are gone while fd is still open, so linking the nameless file fails with ENOENT
    // and creates nothing.
    auto orphan = link_fd_at(fd->get(), folder->get(), "again");
    ASSERT_FALSE(orphan.ok());
    EXPECT_EQ(orphan.error().code(), ENOENT);
    EXPECT_FALSE(std::filesystem::exists(dir / "again"));
}

TEST(ReadFile, ReadsUpToTheCapAndRefusesMore) {
    test::TempDir dir;
    const std::string body(70000, 'z');  // more than one read's worth
    test::write_file(dir / "f", body);
    // A cap equal to the size is accepted. One byte less fails, and the cap (69999) appears in the
    // text.
    auto exact = read_file(dir / "f", body.size());
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(*exact, body);
    auto over = read_file(dir / "f", body.size() - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind(), IoErrorKind::FileTooLarge);
    EXPECT_EQ(over.error().message(), "file is larger than 69999 bytes");

    auto missing = read_file(dir / "absent");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code(), ENOENT);
    EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);

    auto folder = read_file(dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().kind(), IoErrorKind::IsADirectory);
}

// Files in /proc report a size of 0; the reader must not trust it.
TEST(ReadFile, ReadsFilesThatReportNoSize) {
    auto status = read_file("/proc/self/status");
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_NE(status->find("Pid:"), std::string::npos);
}

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // The soft limit can only be set to 64 if the hard limit is above it.
    if (before.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
    rlimit lowered = before;
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    raise_open_file_limit();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    // Only the soft limit moves, up to the old hard limit. The original limits are put back
    // afterwards.
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace zyq::platform
