/*
 * Tests the byte formatting, the progress line text and the printer loop. The printer tests write
 * into a pipe and read exact byte counts. Each expected line is therefore checked as it arrives,
 * and the test then confirms that nothing else was written.
 */
#include "zyq/cli/progress.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <limits>
#include <thread>

using namespace zyq::cli;
using zyq::core::DownloadProgress;
using zyq::core::DownloadStatus;

TEST(FormatBytes, Table) {
    struct Case { std::uint64_t n; const char* bytes; };
    // The last row is 2^64 − 1 divided three times by 1024, about 2^34, which the double holds as
    // 17179869184.
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1152, "1.12 KiB"},  // 1.125 exactly: the tie rounds to even
        {1536, "1.50 KiB"},
        {1048575, "1024.00 KiB"},  // the unit is chosen before rounding
        {1048576, "1.00 MiB"},
        {1572864, "1.50 MiB"},
        {1073741824, "1.00 GiB"},
        {1099511627776ULL, "1024.00 GiB"},  // 2^40 stays in GiB
        {std::numeric_limits<std::uint64_t>::max(), "17179869184.00 GiB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_bytes(c.n), c.bytes) << c.n;
        EXPECT_EQ(format_speed(c.n), std::string(c.bytes) + "/s") << c.n;
    }
    // Speeds under 1024 also print without decimals.
    EXPECT_EQ(format_speed(512), "512 B/s");
}

namespace {

// Speed and connections are fixed, so only the status, counts, total and ETA differ between the
// cases below.
DownloadProgress snapshot(DownloadStatus status, std::uint64_t done, std::optional<std::uint64_t> total,
                          std::optional<std::uint64_t> eta = std::nullopt) {
    DownloadProgress p;
    p.status = status;
    p.file_name = "file.bin";
    p.downloaded_bytes = done;
    p.total_bytes = total;
    p.speed_bps = 300 * 1024;
    p.connections = 1;
    p.eta_secs = eta;
    return p;
}

}  // namespace

TEST(ProgressLine, ExactBytes) {
    struct Case { DownloadProgress p; std::string line; };
    // A total of 0 shows "?" for the percent but "0 B" as the total. 1/3 and 2/3 round to 33.3 and
    // 66.7, and an ETA of 0 still prints "0s" because a value is present.
    const Case cases[] = {
        {snapshot(DownloadStatus::Downloading, 1572864, std::nullopt),
         "\rfile.bin | ? | 1.50 MiB / ? | 300.00 KiB/s | conns: 1 | ETA: \xE2\x80\x94   "},
        {snapshot(DownloadStatus::Downloading, 0, 0), "\rfile.bin | ? | 0 B / 0 B | 300.00 KiB/s | conns: 1 | ETA: \xE2\x80\x94   "},
        {snapshot(DownloadStatus::Downloading, 512, 1024, 42),
         "\rfile.bin | 50.0% | 512 B / 1.00 KiB | 300.00 KiB/s | conns: 1 | ETA: 42s   "},
        {snapshot(DownloadStatus::Verifying, 1, 3, 0), "\rfile.bin | 33.3% | 1 B / 3 B | 300.00 KiB/s | conns: 1 | ETA: 0s   "},
        {snapshot(DownloadStatus::Downloading, 2, 3), "\rfile.bin | 66.7% | 2 B / 3 B | 300.00 KiB/s | conns: 1 | ETA: \xE2\x80\x94   "},
    };
    for (const auto& c : cases) {
        auto line = progress_line(c.p);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(*line, c.line);
    }
}

TEST(ProgressLine, OnlyDownloadingAndVerifyingPrint) {
    // Every status except Downloading and Verifying gives no line.
    for (auto status : {DownloadStatus::Pending, DownloadStatus::Connecting, DownloadStatus::Paused,
                        DownloadStatus::Completed}) {
        EXPECT_FALSE(progress_line(snapshot(status, 10, 100)).has_value()) << static_cast<int>(status);
    }
    EXPECT_TRUE(progress_line(snapshot(DownloadStatus::Downloading, 10, 100)).has_value());
    EXPECT_TRUE(progress_line(snapshot(DownloadStatus::Verifying, 10, 100)).has_value());
}

namespace {

// A pipe whose write end the printer writes to; the test reads exact byte counts from it.
struct Pipe {
    // fds[0] is the read end; the write end fds[1] is wrapped by writer.
    int fds[2]{-1, -1};
    std::FILE* writer = nullptr;
    Pipe() {
        EXPECT_EQ(::pipe(fds), 0);
        writer = ::fdopen(fds[1], "w");
    }
    ~Pipe() {
        // fclose also closes fds[1], so only the read end is closed by hand.
        if (writer) std::fclose(writer);
        ::close(fds[0]);
    }
    std::string read_exactly(std::size_t n) {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::read(fds[0], out.data() + got, n - got);
            // On end of file or an error the string comes back short instead of looping on.
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }
    // Everything left once the writer is closed.
    std::string read_rest() {
        // Closing the writer gives end of file, so the read loop below stops once the pipe is
        // drained.
        std::fclose(writer);
        writer = nullptr;
        std::string out;
        char buf[4096];
        for (ssize_t r; (r = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(r));
        return out;
    }
};

}  // namespace

TEST(ProgressTask, PrintsEachSeenSnapshotAndEndsWhenSenderIsGone) {
    auto [tx, rx] = zyq::watch_channel(DownloadProgress{});
    Pipe pipe;
    // The printer runs on its own thread, so each send below can be checked by a blocking read.
    std::thread printer([rx = std::move(rx), out = pipe.writer]() mutable { progress_task(std::move(rx), out); });

    auto a = snapshot(DownloadStatus::Downloading, 512, 1024, 3);
    tx.send(a);
    // The blocking read of exactly this line's length waits until the printer has handled a.
    EXPECT_EQ(pipe.read_exactly(progress_line(a)->size()), *progress_line(a));
    auto b = snapshot(DownloadStatus::Verifying, 1024, 1024);
    tx.send(b);
    EXPECT_EQ(pipe.read_exactly(progress_line(b)->size()), *progress_line(b));

    // Paused and Completed make no line, so nothing more may reach the pipe.
    tx.send(snapshot(DownloadStatus::Paused, 1024, 1024));
    tx.send(snapshot(DownloadStatus::Completed, 1024, 1024));
    { auto gone = std::move(tx); }  // the engine returned: the printer ends
    // Joining before read_rest ensures the printer has stopped using the writer before it is
    // closed.
    printer.join();
    EXPECT_EQ(pipe.read_rest(), "");
}

TEST(ProgressTask, FirstValueCountsAsSeenAndLastUnseenValueIsStillHandedOut) {
    {
        // The channel's first value is never printed, even when it would make a line.
        auto [tx, rx] = zyq::watch_channel(snapshot(DownloadStatus::Downloading, 1, 2));
        Pipe pipe;
        { auto gone = std::move(tx); }
        // The sender is already gone, so progress_task returns on this thread without a second
        // thread.
        progress_task(std::move(rx), pipe.writer);
        EXPECT_EQ(pipe.read_rest(), "");
    }
    {
        // Several values before the printer looks: only the latest is printed, even though
        // the sender is already gone.
        auto [tx, rx] = zyq::watch_channel(DownloadProgress{});
        Pipe pipe;
        tx.send(snapshot(DownloadStatus::Connecting, 0, std::nullopt));
        tx.send(snapshot(DownloadStatus::Downloading, 1, 4));
        auto last = snapshot(DownloadStatus::Downloading, 3, 4);
        // Three values before the printer looks: Connecting would print nothing, and only last is
        // handed out.
        tx.send(last);
        { auto gone = std::move(tx); }
        progress_task(std::move(rx), pipe.writer);
        EXPECT_EQ(pipe.read_rest(), *progress_line(last));
    }
    {
        // A download that failed while connecting prints nothing.
        auto [tx, rx] = zyq::watch_channel(DownloadProgress{});
        Pipe pipe;
        // The only value sent makes no line, so the pipe stays empty.
        tx.send(snapshot(DownloadStatus::Connecting, 0, std::nullopt));
        { auto gone = std::move(tx); }
        progress_task(std::move(rx), pipe.writer);
        EXPECT_EQ(pipe.read_rest(), "");
    }
}
