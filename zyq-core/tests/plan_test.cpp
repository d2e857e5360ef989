/*
 * Checks plan_segments, which splits a total byte count into contiguous inclusive ranges, against
 * worked tables and across a sweep of inputs, and checks that planned_segment_count always agrees
 * with the size of the plan it describes. The tables show how the split is chosen. The segment
 * count is the largest that keeps each segment at least `min` bytes, but no more than `max` (0
 * counting as 1) and no more than the total. A total under the minimum gives one segment, and a
 * total of 0 gives none.
 */
#include "plan.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zyq::core {
namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Keeps only the byte range of each segment, so that a plan compares directly with a table of
// expected pairs.
Ranges ranges_of(const std::vector<SegmentState>& plan) {
    Ranges r;
    for (const auto& s : plan) r.emplace_back(s.start, s.end);
    return r;
}

// A worked case: 10 bytes in 3 segments leaves a remainder of 1, so the first segment takes 4
// bytes and the other two take 3.
TEST(PlanSegments, WorkedExamples) {
    const struct {
        std::uint64_t total;
        std::uint32_t max;
        std::uint64_t min;
        Ranges want;
    } cases[] = {
        {10, 3, 1, {{0, 3}, {4, 6}, {7, 9}}},
        {7, 8, 8, {{0, 6}}},  // below the minimum: one segment
        {32, 8, 8, {{0, 7}, {8, 15}, {16, 23}, {24, 31}}},
        {33, 8, 8, {{0, 8}, {9, 16}, {17, 24}, {25, 32}}},
        {100, 8, 0, {{0, 12}, {13, 25}, {26, 38}, {39, 51}, {52, 63}, {64, 75}, {76, 87}, {88, 99}}},
        {5, 0, 1, {{0, 4}}},  // a maximum of 0 counts as 1
        {0, 8, 262144, {}},
        {0, 0, 0, {}},
        {262143, 8, 262144, {{0, 262142}}},           // one byte below the minimum
        {262144, 8, 262144, {{0, 262143}}},           // equal to the minimum
        {2 * 262144 - 1, 8, 262144, {{0, 524286}}},
        {2 * 262144, 8, 262144, {{0, 262143}, {262144, 524287}}},
        {5, 8, 0, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}},
        {8, 8, 0, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}}},
        // The largest size: no offset wraps.
        {UINT64_MAX, 2, 1, {{0, 9223372036854775807ull}, {9223372036854775808ull, UINT64_MAX - 1}}},
    };
    // For 33 bytes with a minimum of 8, 33 / 8 gives 4 segments, and the spare byte makes the
    // first one 9 long.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.total << " / " << c.max << " / " << c.min);
        const auto plan = plan_segments(c.total, c.max, c.min);
        EXPECT_EQ(ranges_of(plan), c.want);
        // planned_segment_count must give the size of the plan without building it.
        EXPECT_EQ(plan.size(), planned_segment_count(c.total, c.max, c.min));
    }
}

// The maximum is clamped to at least one before it is used, so a maximum of 0 yields exactly the
// plan of a maximum of 1.
TEST(PlanSegments, MaximumZeroPlansLikeMaximumOne) {
    for (std::uint64_t total : {1ull, 7ull, 1000000ull})
        EXPECT_EQ(plan_segments(total, 0, 1), plan_segments(total, 1, 1));
}

// Every plan over a sweep of sizes, maxima and minima keeps the plan's invariants.
TEST(PlanSegments, InvariantsHoldAcrossASweep) {
    // The sizes sit on both sides of the powers of two and of the minima, where a division by the
    // minimum changes its result.
    const std::uint64_t totals[] = {1, 2, 3, 7, 8, 9, 63, 64, 65, 99, 100, 101, 1000, 4093, 262143, 262144,
                                    262145, 1000000, 8388608, 8388609};
    const std::uint32_t maxima[] = {0, 1, 2, 3, 7, 8, 16, 100};
    const std::uint64_t minima[] = {0, 1, 2, 8, 100, 4096, 262144, 1u << 20};
    for (auto total : totals)
        for (auto max : maxima)
            for (auto min : minima) {
                SCOPED_TRACE(::testing::Message() << total << " / " << max << " / " << min);
                const auto plan = plan_segments(total, max, min);
                // Every total in the sweep is at least 1, so each plan has at least one segment.
                ASSERT_FALSE(plan.empty());
                // A maximum of 0 is counted as 1 here too.
                ASSERT_LE(plan.size(), std::max<std::uint32_t>(max, 1));
                // No segment may be empty, so there are never more segments than bytes.
                ASSERT_LE(plan.size(), total);
                // Segments run from longest to shortest, so checking the last one proves that all
                // of them reach the minimum.
                if (total < min) ASSERT_EQ(plan.size(), 1u);
                else ASSERT_GE(plan.back().end - plan.back().start + 1, min);  // the shortest one
                std::uint64_t offset = 0;
                const std::uint64_t first_len = plan.front().end - plan.front().start + 1;
                std::uint64_t prev_len = first_len;
                // Each segment starts one past the end of the one before it, so the walk proves
                // there is no gap and no overlap.
                for (std::size_t i = 0; i < plan.size(); ++i) {
                    const auto& s = plan[i];
                    ASSERT_EQ(s.index, i);
                    ASSERT_EQ(s.start, offset);
                    ASSERT_LE(s.start, s.end);
                    ASSERT_EQ(s.downloaded, 0u);
                    ASSERT_FALSE(s.completed);
                    const std::uint64_t len = s.end - s.start + 1;
                    ASSERT_LE(len, prev_len);              // longer ones first
                    // Together with the non-increasing check, this means the lengths take at most
                    // two values, n+1 followed by n.
                    ASSERT_LE(first_len - len, 1u);        // lengths differ by at most one
                    prev_len = len;
                    offset = s.end + 1;
                }
                // The last end plus one equals the total, so the plan covers every byte.
                ASSERT_EQ(offset, total);
            }
}

}  // namespace
}  // namespace zyq::core
