#include "resume_state.hpp"
#include "state_writer.hpp"
#include "zyq/test/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using zyq::test::read_file;
using zyq::test::TempDir;
using namespace std::chrono_literals;
using namespace zyq;
using namespace zyq::core;

namespace {

// Ticks at once and then every 200 ms until `in.stop` is cancelled, as a download's writer does.
void run_state_writer(StateWriterInputs in) {
    StateWriter writer(std::move(in));
    writer.run_from(StateWriter::Clock::now());
}

}  // namespace

TEST(StateWriter, TicksAtOnceThenPublishesAndSavesUntilStopped) {
    const TempDir tmp("zyq-writer");
    const fs::path dir = tmp.path();
    const fs::path state_path = dir / "f.zyq.state";
    auto part = PartFile::open(dir / "f.zyq.part");
    ASSERT_TRUE(part.ok());
    std::vector<SegmentState> table = {{0, 0, 49, 50, true}, {1, 50, 99, 0, false}};
    auto shared = std::make_shared<SegmentShared>(nullptr, std::move(part).value(), table, 2, CancellationToken{},
                                                  nullptr, kStallLimit);
    shared->downloaded = 50;  // resumed bytes
    auto [tx, rx] = watch_channel(DownloadProgress{});

    CancellationToken stop, download;
    StateWriterInputs in;
    in.file_name = "f";
    in.url_text = "http://h/f";
    in.state_path = state_path;
    in.etag = "\"e\"";
    in.total = 100;
    in.shared = shared;
    in.stop = stop;
    in.download = download;
    in.progress = &tx;
    std::jthread writer([in]() mutable { run_state_writer(std::move(in)); });

    // The first tick: resumed bytes counted, no speed yet, the state file written.
    ASSERT_TRUE(rx.changed());
    DownloadProgress first = rx.borrow_and_update();
    EXPECT_EQ(first.status, DownloadStatus::Downloading);
    EXPECT_EQ(first.downloaded_bytes, 50u);
    EXPECT_EQ(first.total_bytes, 100u);
    EXPECT_EQ(first.speed_bps, 0u);
    EXPECT_EQ(first.eta_secs, std::nullopt);
    EXPECT_EQ(first.segments, table);
    EXPECT_EQ(first.file_name, "f");

    // Progress and a cancelled download show in the next ticks.
    shared->table.advance(1, 20);
    shared->downloaded = 70;
    download.cancel();
    DownloadProgress later;
    do {
        ASSERT_TRUE(rx.changed());
        later = rx.borrow_and_update();
    } while (later.downloaded_bytes != 70 || later.status != DownloadStatus::Paused);
    EXPECT_EQ(later.segments[1].downloaded, 20u);

    // A tick saves the state after it publishes: wait for the next one, then read the file.
    ASSERT_TRUE(rx.changed());
    rx.borrow_and_update();
    ASSERT_TRUE(rx.changed());
    stop.cancel();
    writer.join();
    auto saved = deserialize_resume_state(read_file(state_path));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->url, "http://h/f");
    EXPECT_EQ(saved->total_bytes, 100u);
    EXPECT_EQ(saved->etag, "\"e\"");
    EXPECT_EQ(saved->last_modified, std::nullopt);
    EXPECT_EQ(saved->segments[1].downloaded, 20u);

    // The last save, once the ticks have stopped, writes the table as it is then and
    // publishes nothing.
    rx.borrow_and_update();
    shared->table.advance(1, 30);
    StateWriter(in).save();
    auto last = deserialize_resume_state(read_file(state_path));
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->segments[1], (SegmentState{1, 50, 99, 50, true}));
    EXPECT_EQ(last->etag, "\"e\"");
    EXPECT_EQ(rx.changed_for(0ms), std::nullopt);

    // With its folder gone the file is not written, and the writer keeps publishing.
    fs::remove_all(dir);
    CancellationToken stop2;
    in.stop = stop2;
    in.shared = shared;
    in.progress = &tx;
    std::jthread writer2([in]() mutable { run_state_writer(std::move(in)); });
    ASSERT_TRUE(rx.changed());
    ASSERT_TRUE(rx.changed());
    stop2.cancel();
    writer2.join();
    EXPECT_FALSE(fs::exists(state_path));
}
