#include "engine_support.hpp"

#include "plan.hpp"

#include <algorithm>
#include <cmath>

namespace zyq::core {

std::uint64_t saturating_u64(double value) {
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
    const double secs = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    return saturating_u64(static_cast<double>(bytes) / secs);
}

std::uint32_t reported_connection_count(bool resumable, std::uint64_t bytes, std::uint32_t connections,
                                        std::uint64_t min_segment_size) {
    if (!resumable) return 1;
    return std::max<std::uint32_t>(
        1, planned_segment_count(bytes, connections, effective_min_segment_size(min_segment_size)));
}

}  // namespace zyq::core
