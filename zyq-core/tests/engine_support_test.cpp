#include "engine_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace zyq::core {
namespace {

using namespace std::chrono_literals;

DownloadProgress snapshot(DownloadStatus status, std::uint64_t downloaded) {
    DownloadProgress p;
    p.status = status;
    p.downloaded_bytes = downloaded;
    return p;
}

TEST(PublishProgress, ReceiverSeesOnlyTheLatestSnapshot) {
    auto [tx, rx] = watch_channel(DownloadProgress{});
    EXPECT_EQ(rx.borrow(), DownloadProgress{});
    EXPECT_EQ(rx.borrow().status, DownloadStatus::Pending);
    publish_progress(&tx, snapshot(DownloadStatus::Connecting, 0));
    publish_progress(&tx, snapshot(DownloadStatus::Downloading, 10));
    publish_progress(&tx, snapshot(DownloadStatus::Downloading, 20));
    ASSERT_TRUE(rx.changed());
    EXPECT_EQ(rx.borrow_and_update(), snapshot(DownloadStatus::Downloading, 20));
}

TEST(PublishProgress, WithoutSenderOrReceiverNothingHappens) {
    publish_progress(nullptr, snapshot(DownloadStatus::Downloading, 1));

    auto pair = watch_channel(DownloadProgress{});
    auto tx = std::move(pair.first);
    { auto gone = std::move(pair.second); }
    // The receiver is gone: the snapshot is dropped and the call returns normally.
    publish_progress(&tx, snapshot(DownloadStatus::Downloading, 1));
    EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST(AverageSpeed, BytesOverElapsedSeconds) {
    const struct {
        std::uint64_t bytes;
        std::chrono::nanoseconds elapsed;
        std::uint64_t want;
    } cases[] = {
        {1000, 0ns, 1000},                   // zero elapsed: the byte count itself
        {0, 0ns, 0},
        {1000, 2s, 500},
        {1000, 3s, 333},                     // truncated toward zero
        {1'000'000, 250ms, 4'000'000},
        {1, 3s, 0},
        {UINT64_MAX, 1ns, UINT64_MAX},       // saturates instead of wrapping
        {10, 1'500'000'000ns, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bytes << " in " << c.elapsed.count() << "ns");
        EXPECT_EQ(average_speed_bps(c.bytes, c.elapsed), c.want);
    }
}

TEST(SpeedMeter, SpeedAndTimeLeftBetweenReadings) {
    const SpeedMeter::Clock::time_point t0{std::chrono::seconds(100)};
    struct Case {
        std::chrono::nanoseconds after;
        std::uint64_t count;
        std::optional<std::uint64_t> total;
        std::uint64_t speed;
        std::optional<std::uint64_t> eta;
    };
    const Case cases[] = {
        {250ms, 1000000, 11000000, 4000000, 2},  // 2.5 s left, the fraction dropped
        {50ms, 1000000, 11000000, 0, std::nullopt},   // too close to the last reading
        {0ms, 5, 10, 0, std::nullopt},
        {1s, 500, 100, 500, 0},                  // past the total: nothing left
        {-1s, 500, 1000, 0, std::nullopt},       // the clock went back
        {250ms, 1000000, std::nullopt, 4000000, std::nullopt},  // no size: a speed but no time left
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

TEST(ConnectionCount, FollowsAFreshPlanOverTheBytes) {
    const struct {
        bool resumable;
        std::uint64_t bytes;
        std::uint32_t connections;
        std::uint64_t min;
        std::uint32_t want;
    } cases[] = {
        {true, 1'000'000, 8, 262144, 3},
        {true, 1'000'000, 8, 0, 3},          // 0 is read as 262144
        {true, 1'000'000, 2, 262144, 2},
        {true, 100, 8, 262144, 1},
        {true, 0, 8, 262144, 1},             // at least 1
        {true, 8'388'608, 0, 262144, 1},     // 0 connections act as 1
        {false, 1'000'000, 8, 262144, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.resumable << " " << c.bytes << " " << c.connections);
        EXPECT_EQ(reported_connection_count(c.resumable, c.bytes, c.connections, c.min), c.want);
    }
}

TEST(SaturatingConversion, NeverLeavesTheRange) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(saturating_u64(std::nan("")), 0u);
    EXPECT_EQ(saturating_u64(-1.0), 0u);
    EXPECT_EQ(saturating_u64(-inf), 0u);
    EXPECT_EQ(saturating_u64(0.999), 0u);
    EXPECT_EQ(saturating_u64(4'000'000.75), 4'000'000u);
    EXPECT_EQ(saturating_u64(18446744073709549568.0), 18446744073709549568ull);  // largest below 2^64
    EXPECT_EQ(saturating_u64(18446744073709551616.0), UINT64_MAX);
    EXPECT_EQ(saturating_u64(1e300), UINT64_MAX);
    EXPECT_EQ(saturating_u64(inf), UINT64_MAX);
}

}  // namespace
}  // namespace zyq::core
