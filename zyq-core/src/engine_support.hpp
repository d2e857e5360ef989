#pragma once
// Helpers that the engine's parts share: progress publishing, speeds and counts, and the
// saturating conversion of measured rates.
#include "zyq/core/types.hpp"

#include <chrono>
#include <cstdint>

namespace zyq::core {

// `min_segment_size` as the engine reads it: 0 means kDefaultMinSegmentSize.
constexpr std::uint64_t effective_min_segment_size(std::uint64_t min_segment_size) {
    return min_segment_size == 0 ? kDefaultMinSegmentSize : min_segment_size;
}

// Converts a real number to an unsigned 64-bit integer: truncated toward zero, NaN and
// negatives give 0, values beyond the range give the largest value.
std::uint64_t saturating_u64(double value);

// Hands `snapshot` to the progress channel. Without a sender, or with no receiver left, the
// snapshot is discarded. Never fails and never waits beyond the channel's lock.
void publish_progress(const ProgressSender* sender, DownloadProgress snapshot);

// Average speed over `elapsed`: bytes / seconds, truncated and saturated; `bytes` itself when
// `elapsed` is zero (or negative).
std::uint64_t average_speed_bps(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

// The connection count reported for a finished download: for a resumable resource the number
// of segments a fresh plan over `bytes` would have (at least 1), otherwise 1.
std::uint32_t reported_connection_count(bool resumable, std::uint64_t bytes, std::uint32_t connections,
                                        std::uint64_t min_segment_size);

}  // namespace zyq::core
