#include "plan.hpp"

#include <algorithm>

namespace zyq::core {

std::uint32_t planned_segment_count(std::uint64_t total, std::uint32_t max_segments,
                                    std::uint64_t min_segment_size) {
    if (total == 0) return 0;
    const std::uint64_t max = max_segments == 0 ? 1 : max_segments;
    const std::uint64_t divisor = min_segment_size == 0 ? 1 : min_segment_size;
    // A size below the minimum (as passed: a minimum of 0 never counts) gives one segment.
    if (total < min_segment_size) return 1;
    // total >= divisor here, so the quotient is at least 1; it never exceeds `max`.
    return static_cast<std::uint32_t>(std::min(max, total / divisor));
}

std::vector<SegmentState> plan_segments(std::uint64_t total, std::uint32_t max_segments,
                                        std::uint64_t min_segment_size) {
    const std::uint32_t n = planned_segment_count(total, max_segments, min_segment_size);
    std::vector<SegmentState> segments;
    if (n == 0) return segments;
    segments.reserve(n);
    const std::uint64_t base = total / n;
    const std::uint64_t longer = total % n;
    std::uint64_t offset = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint64_t len = base + (i < longer ? 1 : 0);
        segments.push_back(SegmentState{i, offset, offset + len - 1, 0, false});
        offset += len;
    }
    return segments;
}

}  // namespace zyq::core
