#pragma once
// The back-off of a failed transfer attempt and its text in the retry warning.
#include <chrono>
#include <cstdint>
#include <string>

namespace zyq::core {

// attempt × 100 ms.
inline std::chrono::milliseconds backoff_for_attempt(std::uint32_t attempt) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(attempt) * 100);
}

// A duration in its debug form: "100ms", "1s", "1.1s", "1.5µs", "20ns" (whole units with as many
// decimals as needed, in the largest unit that is at least one).
std::string duration_debug(std::chrono::nanoseconds d);

}  // namespace zyq::core
