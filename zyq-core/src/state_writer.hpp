#pragma once
// The periodic task of a segmented download: every progress period (kProgressPeriod) it
// publishes a progress snapshot and rewrites the resume-state file from one copy of the segment table; the download's last save
// goes through it too.
#include "zyq/common/cancellation.hpp"
#include "zyq/common/result.hpp"
#include "engine_support.hpp"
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

struct StateWriterInputs {
    std::string file_name;
    std::string url_text;  // the final URL without its password
    std::filesystem::path state_path;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<std::uint64_t> part_inode;     // the inode number of the part file written
    std::optional<std::uint64_t> part_birth_ns;  // and its birth time, where one is known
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
    // Ticks at `due` and then every kProgressPeriod (overdue ticks fire back to back) until `stop` is
    // cancelled; a tick that has begun runs to its end.
    void run_from(Clock::time_point due);
    // Rewrites the state file from the table as it is now, publishing nothing: the last save,
    // once the ticks have stopped. Write failures are ignored.
    void save();

private:
    // The one place that turns a copy of the table into the state file's record.
    void write_state(std::vector<SegmentState> segments);

    StateWriterInputs in_;
    SpeedMeter meter_;
};

}  // namespace zyq::core
