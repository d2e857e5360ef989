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

TEST(SpeedMeter, SpeedAndTimeLeftBetweenReadings) {
    const SpeedMeter::Clock::time_point t0{std::chrono::seconds(100)};
    struct Case {
        std::chrono::nanoseconds after;
        std::uint64_t count;
        std::uint64_t total;
        std::uint64_t speed;
        std::optional<std::uint64_t> eta;
    };
    const Case cases[] = {
        {250ms, 1000000, 11000000, 4000000, 2},  // 2.5 s left, the fraction dropped
        {50ms, 1000000, 11000000, 0, std::nullopt},   // too close to the last reading
        {0ms, 5, 10, 0, std::nullopt},
        {1s, 500, 100, 500, 0},                  // past the total: nothing left
        {-1s, 500, 1000, 0, std::nullopt},       // the clock went back
    };
    for (const Case& c : cases) {
        SpeedMeter meter(t0, 0);
        const auto r = meter.tick(t0 + c.after, c.count, c.total);
        EXPECT_EQ(r.speed_bps, c.speed) << c.after.count();
        EXPECT_EQ(r.eta_secs, c.eta) << c.after.count();
    }
}

TEST(SpeedMeter, BytesOfATooShortIntervalAreNotCarriedOver) {
    const SpeedMeter::Clock::time_point t0{std::chrono::seconds(100)};
    SpeedMeter meter(t0, 0);
    EXPECT_EQ(meter.tick(t0 + 10ms, 1000, 10000).speed_bps, 0u);
    EXPECT_EQ(meter.tick(t0 + 1010ms, 1500, 10000).speed_bps, 500u);
}

TEST(StateWriter, TicksAtOnceThenPublishesAndSavesUntilStopped) {
    const TempDir tmp("zyq-writer");
    const fs::path dir = tmp.path();
    const fs::path state_path = dir / "f.zyq.state";
    auto part = PartFile::open(dir / "f.zyq.part", PartFile::Mode::Keep);
    ASSERT_TRUE(part.ok());
    std::vector<SegmentState> table = {{0, 0, 49, 50, true}, {1, 50, 99, 0, false}};
    auto shared = std::make_shared<SegmentShared>(nullptr, std::move(part).value(), table, 2, CancellationToken{},
                                                  nullptr);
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
    std::jthread writer([in]() mutable { persist_state_loop(std::move(in)); });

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
    shared->table.put({1, 50, 99, 20, false});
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

    // With its folder gone the file is not written, and the writer keeps publishing.
    fs::remove_all(dir);
    CancellationToken stop2;
    in.stop = stop2;
    in.shared = shared;
    in.progress = &tx;
    std::jthread writer2([in]() mutable { persist_state_loop(std::move(in)); });
    ASSERT_TRUE(rx.changed());
    ASSERT_TRUE(rx.changed());
    stop2.cancel();
    writer2.join();
    EXPECT_FALSE(fs::exists(state_path));
}
