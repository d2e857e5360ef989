/*
 * Runs the periodic writer of a segmented download. The constructor starts the speed meter at the
 * current downloaded count, and run_from keeps calling tick until the stop token is cancelled.
 * tick and save each pass one copy of the shared segment table to write_state, which builds the
 * resume record and saves it.
 */
#include "state_writer.hpp"

#include "engine_support.hpp"
#include "resume_state.hpp"

namespace zyq::core {

StateWriter::StateWriter(StateWriterInputs in)
    : in_(std::move(in)), meter_(Clock::now(), in_.shared->downloaded.load()) {}

void StateWriter::tick() {
    const StateWriterInputs& in = in_;
    const auto now = SpeedMeter::Clock::now();
    const std::uint64_t d = in.shared->downloaded.load();
    const auto reading = meter_.tick(now, d, in.total);
    std::vector<SegmentState> segments = in.shared->table.copy();
    const bool paused = in.download.is_cancelled();

    DownloadProgress snapshot;
    snapshot.total_bytes = in.total;
    snapshot.eta_secs = reading.eta_secs;
    snapshot.file_name = in.file_name;
    snapshot.segments = segments;
    snapshot.status = paused ? DownloadStatus::Paused : DownloadStatus::Downloading;
    snapshot.downloaded_bytes = d;
    snapshot.speed_bps = reading.speed_bps;
    snapshot.connections = static_cast<std::uint32_t>(in.shared->active.load());
    publish_progress(in.progress, std::move(snapshot));
    write_state(std::move(segments));
}

void StateWriter::save() { write_state(in_.shared->table.copy()); }

void StateWriter::write_state(std::vector<SegmentState> segments) {
    ResumeState state;
    state.url = in_.url_text;
    state.total_bytes = in_.total;
    state.etag = in_.etag;
    state.last_modified = in_.last_modified;
    state.segments = std::move(segments);
    state.part_inode = in_.part_inode;
    state.part_birth_ns = in_.part_birth_ns;
    save_resume_state(in_.state_path, state);
}

void StateWriter::run_from(Clock::time_point due) {
    for (;;) {
        if (in_.stop.is_cancelled()) return;
        const auto now = Clock::now();
        // wait_for returns true once stop is cancelled, which ends the loop without another tick.
        // A due time already past skips the wait entirely.
        if (due > now && in_.stop.wait_for(due - now)) return;
        tick();
        // due advances from its own previous value, not from now, so a late tick never shifts the
        // schedule. For example, if a tick ends at 2.5 periods, due is still one period and the
        // next tick fires at once.
        due += kProgressPeriod;
    }
}

}  // namespace zyq::core
