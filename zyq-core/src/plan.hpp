#pragma once
// Division of a resource of known size into contiguous byte-range segments.
#include "zyq/core/types.hpp"

#include <cstdint>
#include <vector>

namespace zyq::core {

// The number of segments plan_segments makes for these arguments (0 when `total` is 0).
std::uint32_t planned_segment_count(std::uint64_t total, std::uint32_t max_segments,
                                    std::uint64_t min_segment_size);

// Splits bytes 0..total-1 into at most `max_segments` (0 acts as 1) contiguous segments of at
// least `min_segment_size` bytes where the size allows; lengths differ by at most one byte,
// the longer ones first. Every segment starts with downloaded 0 and completed false.
std::vector<SegmentState> plan_segments(std::uint64_t total, std::uint32_t max_segments,
                                        std::uint64_t min_segment_size);

}  // namespace zyq::core
