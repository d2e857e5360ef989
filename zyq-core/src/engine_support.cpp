/*
 * Implements the helpers the engine's parts share. Every measured rate goes through
 * saturating_u64, so a rate from a tiny interval or a huge count never overflows the integer. Task
 * numbers come from one process-wide atomic counter that starts at 1. The part_file_error
 * overloads add the part file's name only to I/O errors.
 */
#include "engine_support.hpp"

#include "plan.hpp"
#include "zyq/common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace zyq::core {

std::uint64_t saturating_u64(double value) {
    // NaN is tested first: every comparison with NaN is false, so it would pass the range checks,
    // and converting it to an integer is undefined.
    if (std::isnan(value) || value <= 0.0) return 0;
    // 2^64 is exactly representable; anything at or above it saturates.
    if (value >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(value);
}

void publish_progress(const ProgressSender* sender, DownloadProgress snapshot) {
    if (sender == nullptr) return;
    // A channel without receivers drops the value; the download goes on either way.
    (void)sender->send(std::move(snapshot));
}

std::uint64_t average_speed_bps(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
    const auto ns = elapsed.count();
    if (ns <= 0) return bytes;
    // Whole seconds and the nanosecond remainder are converted separately to keep precision. For
    // example, 1,500,000,000 ns gives 1 + 0.5 = 1.5 s, so 3000 bytes give 2000 B/s.
    const double secs = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    return saturating_u64(static_cast<double>(bytes) / secs);
}

SpeedMeter::Reading SpeedMeter::tick(Clock::time_point now, std::uint64_t count, std::optional<std::uint64_t> total) {
    double dt = 0;
    if (now > prev_) dt = std::chrono::duration<double>(now - prev_).count();
    Reading r;
    // When readings are 0.05 s or less apart, the speed is 0, but the reference point below still
    // moves to `now`.
    if (dt > 0.05) {
        // A counter that went backwards gives a delta of 0 instead of wrapping around.
        const std::uint64_t delta = count > prev_count_ ? count - prev_count_ : 0;
        r.speed_bps = saturating_u64(static_cast<double>(delta) / dt);
    }
    prev_ = now;
    prev_count_ = count;
    // The division is in whole seconds. For example, a total of 10000, a count of 4000 and a speed
    // of 2000 give 3 s.
    if (total && r.speed_bps > 0) r.eta_secs = (*total > count ? *total - count : 0) / r.speed_bps;
    return r;
}

std::uint32_t reported_connection_count(bool resumable, std::uint64_t bytes, std::uint32_t connections,
                                        std::uint64_t min_segment_size) {
    // A resource that cannot be resumed is fetched over one stream.
    if (!resumable) return 1;
    return std::max<std::uint32_t>(
        1, planned_segment_count(bytes, connections, effective_min_segment_size(min_segment_size)));
}

std::uint64_t next_task_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

std::string task_failure_text(std::uint64_t task_id, const char* message) {
    // A null message gives a text without the message part.
    if (message == nullptr) return fmt::format("task {} panicked", task_id);
    return fmt::format("task {} panicked with message {}", task_id, text::debug_quote(message));
}

DownloadError part_file_error(platform::IoError error, const std::filesystem::path& part_path) {
    return DownloadError::io(
        std::move(error).with_context("the part file " + text::from_utf8_lossy(part_path.native())));
}

DownloadError part_file_error(DownloadError error, const std::filesystem::path& part_path) {
    // Only the Io kind gets the part file's name; every other kind is returned as it was.
    if (const auto* io = error.get<DownloadError::Io>()) return part_file_error(io->error, part_path);
    return error;
}

}  // namespace zyq::core
