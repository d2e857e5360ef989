#pragma once
// Helpers that the engine's parts share: progress publishing, speeds and counts, the
// saturating conversion of measured rates, and the text of a task that failed.
#include "zyq/core/types.hpp"

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>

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

// Speed and time left between two readings of the byte counter.
class SpeedMeter {
public:
    using Clock = std::chrono::steady_clock;
    SpeedMeter(Clock::time_point start, std::uint64_t start_count) : prev_(start), prev_count_(start_count) {}

    struct Reading {
        std::uint64_t speed_bps = 0;
        std::optional<std::uint64_t> eta_secs;
    };
    // Speed over the time since the previous reading (0 when that is 0.05 s or less), and the
    // whole seconds until `total` at that speed (none at speed 0 or without a total). Moves the
    // reference point.
    Reading tick(Clock::time_point now, std::uint64_t count, std::optional<std::uint64_t> total);

private:
    Clock::time_point prev_;
    std::uint64_t prev_count_;
};

// The connection count reported for a finished download: for a resumable resource the number
// of segments a fresh plan over `bytes` would have (at least 1), otherwise 1.
std::uint32_t reported_connection_count(bool resumable, std::uint64_t bytes, std::uint32_t connections,
                                        std::uint64_t min_segment_size);

// An I/O error met on the part file at `part_path`, as the download's error: an OS error names
// the file ("...: the part file x.zyq.part"); one that names its file already is kept.
DownloadError part_file_error(platform::IoError error, const std::filesystem::path& part_path);
// The same for an error of the download that may wrap one: others pass unchanged.
DownloadError part_file_error(DownloadError error, const std::filesystem::path& part_path);

// A fresh number for a task, as named in the text of its failure.
std::uint64_t next_task_id();
// The text of a task that did not run to its end, from an escaped exception.
std::string task_failure_text(std::uint64_t task_id, const char* message);

}  // namespace zyq::core
