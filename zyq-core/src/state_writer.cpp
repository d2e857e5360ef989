#include "state_writer.hpp"

#include "engine_support.hpp"
#include "resume_state.hpp"

namespace zyq::core {

SpeedMeter::Reading SpeedMeter::tick(Clock::time_point now, std::uint64_t count, std::uint64_t total) {
    double dt = 0;
    if (now > prev_) dt = std::chrono::duration<double>(now - prev_).count();
    Reading r;
    if (dt > 0.05) {
        const std::uint64_t delta = count > prev_count_ ? count - prev_count_ : 0;
        r.speed_bps = saturating_u64(static_cast<double>(delta) / dt);
    }
    prev_ = now;
    prev_count_ = count;
    if (r.speed_bps > 0) r.eta_secs = (total > count ? total - count : 0) / r.speed_bps;
    return r;
}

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

    ResumeState state;
    state.url = in.url_text;
    state.total_bytes = in.total;
    state.etag = in.etag;
    state.last_modified = in.last_modified;
    state.segments = std::move(segments);
    save_resume_state(in.state_path, state);
}

void StateWriter::run_from(Clock::time_point due) {
    for (;;) {
        if (in_.stop.is_cancelled()) return;
        const auto now = Clock::now();
        if (due > now && in_.stop.wait_for(due - now)) return;
        tick();
        due += kStateWriterPeriod;
    }
}

void persist_state_loop(StateWriterInputs in) {
    StateWriter writer(std::move(in));
    writer.run_from(StateWriter::Clock::now());
}

}  // namespace zyq::core
