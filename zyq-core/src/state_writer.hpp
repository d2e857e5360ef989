#pragma once
// The periodic task of a segmented download: every 200 ms it publishes a progress snapshot and
// rewrites the resume-state file from one copy of the segment table.
#include "zyq/common/cancellation.hpp"
#include "zyq/common/result.hpp"
#include "segment_worker.hpp"
#include "zyq/core/types.hpp"
#include "zyq/platform/io_error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zyq::core {

inline constexpr std::chrono::milliseconds kStateWriterPeriod{200};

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
    // whole seconds until `total` at that speed (none at speed 0). Moves the reference point.
    Reading tick(Clock::time_point now, std::uint64_t count, std::uint64_t total);

private:
    Clock::time_point prev_;
    std::uint64_t prev_count_;
};

struct StateWriterInputs {
    std::string file_name;
    std::string url_text;  // the final URL without its password
    std::filesystem::path state_path;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::uint64_t total = 0;
    std::shared_ptr<SegmentShared> shared;  // counters and segment table
    CancellationToken stop;                 // ends the writer
    CancellationToken download;             // only chooses between Downloading and Paused
    const ProgressSender* progress = nullptr;
};

// The writer of one download, between its ticks.
class StateWriter {
public:
    using Clock = SpeedMeter::Clock;
    // Measures speed from now on; nothing is published or written yet.
    explicit StateWriter(StateWriterInputs in);

    // One tick: publishes a snapshot, then rewrites the state file from the same copy of the
    // table. Write failures are ignored.
    void tick();
    // Ticks at `due` and then every 200 ms (overdue ticks fire back to back) until `stop` is
    // cancelled; a tick that has begun runs to its end.
    void run_from(Clock::time_point due);

private:
    StateWriterInputs in_;
    SpeedMeter meter_;
};

// Ticks at once and then every 200 ms until `stop` is cancelled.
void persist_state_loop(StateWriterInputs in);

}  // namespace zyq::core
