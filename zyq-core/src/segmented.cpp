#include "segmented.hpp"

#include "engine_support.hpp"
#include "plan.hpp"
#include "resume_state.hpp"
#include "segment_worker.hpp"
#include "state_writer.hpp"
#include "write_buffer.hpp"
#include "zyq/common/executor.hpp"
#include "zyq/common/text.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/platform/output_file.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sys/stat.h>

namespace zyq::core {

namespace {

// Finished workers, in the order in which they ended.
struct Completions {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Result<void, DownloadError>> done;
    std::size_t runners_left = 0;  // runner threads that still hold the download's state

    void push(Result<void, DownloadError> r) {
        {
            std::lock_guard lk(m);
            done.push_back(std::move(r));
        }
        cv.notify_one();
    }
    void runner_ended() {
        {
            std::lock_guard lk(m);
            --runners_left;
        }
        cv.notify_all();
    }
    void wait_for_runners() {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return runners_left == 0; });
    }
    Result<void, DownloadError> pop() {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return !done.empty(); });
        auto r = std::move(done.front());
        done.pop_front();
        return r;
    }
};

// The workers still waiting to run, in table order.
struct WorkQueue {
    std::mutex m;
    std::vector<SegmentState> items;
    std::size_t taken = 0;

    std::optional<SegmentState> next() {
        std::lock_guard lk(m);
        if (taken == items.size()) return std::nullopt;
        return items[taken++];
    }
};

}  // namespace

std::uint64_t next_task_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

std::string task_failure_text(std::uint64_t task_id, const char* message) {
    if (message == nullptr) return fmt::format("task {} panicked", task_id);
    return fmt::format("task {} panicked with message {}", task_id, text::debug_quote(message));
}

namespace {
// A state file is a few hundred bytes per segment; anything far larger is not ours.
constexpr std::size_t kMaxStateFileBytes = 16 * 1024 * 1024;
}  // namespace

std::uint64_t resumable_bytes(const protocol::ProbeInfo& probe, const std::filesystem::path& part_path,
                              const std::filesystem::path& state_path) {
    if (!probe.resumable || !probe.total_size || *probe.total_size == 0) return 0;
    auto table = resumable_segments(part_path, state_path, resume_state_url(probe.final_url), *probe.total_size,
                                    probe.etag, probe.last_modified);
    if (!table) return 0;
    std::uint64_t done = 0;
    for (const SegmentState& s : *table) done += std::min(s.downloaded, segment_size(s));
    return done;
}

std::optional<std::string> if_range_validator(const protocol::ProbeInfo& probe) {
    // A weak ETag may not be used in If-Range.
    if (probe.etag && !probe.etag->starts_with("W/")) return probe.etag;
    if (probe.last_modified) return probe.last_modified;
    return std::nullopt;
}

std::optional<std::vector<SegmentState>> resumable_segments(const std::filesystem::path& part_path,
                                                            const std::filesystem::path& state_path,
                                                            const std::string& final_url, std::uint64_t total,
                                                            const std::optional<std::string>& etag,
                                                            const std::optional<std::string>& last_modified) {
    struct stat st{};
    if (::stat(part_path.c_str(), &st) != 0) return std::nullopt;
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) != total) return std::nullopt;
    // Read without following a link, and never from a FIFO that would block the download.
    const auto bytes = platform::read_regular_file(state_path, kMaxStateFileBytes);
    if (!bytes) return std::nullopt;
    auto state = deserialize_resume_state(*bytes);
    if (!state) return std::nullopt;
    const ResumeState& s = *state;
    if (s.url != final_url) return std::nullopt;
    if (!s.total_bytes || *s.total_bytes != total) return std::nullopt;
    if (etag && (!s.etag || *s.etag != *etag)) return std::nullopt;
    // Without an ETag the modification time is what tells the same file from a changed one.
    if (!etag && s.last_modified != last_modified) return std::nullopt;
    if (s.segments.empty()) return std::nullopt;
    // A table that does not describe this file (gaps, overlaps, counts beyond a segment) would
    // let the download finish with bytes that were never fetched.
    if (!segments_are_sound(s.segments, total)) return std::nullopt;
    return std::move(state).value().segments;
}

Result<std::uint64_t, DownloadError> run_segments(const DownloadOptions& options, protocol::HttpClientPtr client,
                                                  const protocol::ProbeInfo& probe, const ProgressSender* progress,
                                                  CancellationToken cancel, const std::filesystem::path& part_path,
                                                  const std::filesystem::path& state_path,
                                                  const std::string& file_name, std::uint64_t total,
                                                  std::shared_ptr<RateLimiter> limiter) {
    const std::string url_text = resume_state_url(probe.final_url);
    std::vector<SegmentState> table;
    if (auto stored = resumable_segments(part_path, state_path, url_text, total, probe.etag, probe.last_modified)) {
        table = std::move(*stored);
    } else {
        table = plan_segments(total, options.connections, effective_min_segment_size(options.min_segment_size));
    }

    auto part = PartFile::open(part_path, PartFile::Mode::Keep);
    if (!part) return make_err(DownloadError::io(part.error()));
    if (auto len = part->set_len(total); !len) return make_err(DownloadError::io(len.error()));
    // Blocks reserved up front keep many writers of one file from allocating them piecemeal;
    // a file that one buffer holds is written in a single write and needs none of that.
    if (total > kWriteBufferSize) {
        if (auto room = part->reserve(total); !room) return make_err(std::move(room).error());
    }

    std::uint64_t already = 0;
    for (const SegmentState& s : table) already += std::min(s.downloaded, segment_size(s));

    auto shared = std::make_shared<SegmentShared>(client, std::move(part).value(), table, options.connections,
                                                  cancel, std::move(limiter));
    shared->downloaded.store(already);
    shared->total = total;
    shared->if_range = if_range_validator(probe);

    // The writer's first tick comes at once, so that the state file exists from the start; it
    // ticks on from a thread of its own only if the download is still running when the next
    // tick is due (a small file is done long before).
    StateWriterInputs writer_in;
    writer_in.file_name = file_name;
    writer_in.url_text = url_text;
    writer_in.state_path = state_path;
    writer_in.etag = probe.etag;
    writer_in.last_modified = probe.last_modified;
    writer_in.total = total;
    writer_in.shared = shared;
    writer_in.download = cancel;
    writer_in.progress = progress;
    CancellationToken writer_stop = writer_in.stop;
    auto writer = std::make_shared<StateWriter>(std::move(writer_in));
    const auto writer_start = StateWriter::Clock::now();
    // The writer's end is never an error of the download.
    try {
        writer->tick();
    } catch (...) {
    }
    auto later_ticks = executor::run_at(writer_start + kStateWriterPeriod, [writer, due = writer_start + kStateWriterPeriod] {
        try {
            writer->run_from(due);
        } catch (...) {
        }
    });
    // However this function is left, the writer has stopped before it returns: it points at the
    // caller's progress sender.
    struct StopWriter {
        CancellationToken& stop;
        executor::Scheduled& ticks;
        ~StopWriter() {
            stop.cancel();
            ticks.cancel_or_wait();
        }
    } stop_writer{writer_stop, later_ticks};

    // One worker per unfinished segment, in table order, and max(connections, 1) runners that
    // work through them: each takes the next waiting worker as soon as it is free, so no more
    // than that many run at once and they start in the order they were queued. The calling
    // thread is one of the runners; the others are tasks of the executor.
    std::vector<SegmentState> pending;
    for (const SegmentState& s : table)
        if (!segment_done(s)) pending.push_back(s);
    auto queue = std::make_shared<WorkQueue>();
    queue->items = std::move(pending);
    const std::size_t runner_count =
        std::min<std::size_t>(queue->items.size(), std::max<std::uint32_t>(options.connections, 1));

    const std::size_t worker_count = queue->items.size();
    auto completions = std::make_shared<Completions>();
    auto run_queue = [url = probe.final_url, retries = options.max_retries](WorkQueue& q, Completions& done,
                                                                           const std::shared_ptr<SegmentShared>& sh) {
        while (auto s = q.next()) {
            const std::uint64_t task_id = next_task_id();
            Result<void, DownloadError> r{};
            try {
                r = download_segment(url, *s, retries, sh);
            } catch (const std::exception& e) {
                r = make_err(DownloadError::failed(task_failure_text(task_id, e.what())));
            } catch (...) {
                r = make_err(DownloadError::failed(task_failure_text(task_id, nullptr)));
            }
            done.push(std::move(r));
        }
    };
    for (std::size_t i = 1; i < runner_count; ++i) {
        {
            std::lock_guard lk(completions->m);
            ++completions->runners_left;
        }
        try {
            executor::run([queue, completions, shared, run_queue]() mutable {
                {
                    // Released before the runner counts as ended: the part file must be closed
                    // by the time the calling thread renames it.
                    auto held_queue = std::move(queue);
                    auto held_shared = std::move(shared);
                    run_queue(*held_queue, *completions, held_shared);
                }
                completions->runner_ended();
            });
        } catch (const std::system_error&) {
            {
                std::lock_guard lk(completions->m);
                --completions->runners_left;
            }
            // No more threads to be had: the runners that exist work through the queue.
            break;
        }
    }
    if (worker_count > 0) run_queue(*queue, *completions, shared);

    std::optional<DownloadError> first_error;
    for (std::size_t i = 0; i < worker_count; ++i) {
        auto r = completions->pop();
        if (!r && !first_error) first_error = std::move(r).error();
    }
    completions->wait_for_runners();
    // Every worker has ended (also after a cancel, since cancelled workers end promptly), and
    // every byte they handed over is written, or dropped after a cancel or a failed write.
    const auto write_error = shared->writer->finish();
    writer_stop.cancel();
    later_ticks.cancel_or_wait();

    ResumeState final_state;
    final_state.url = url_text;
    final_state.total_bytes = total;
    final_state.etag = probe.etag;
    final_state.last_modified = probe.last_modified;
    final_state.segments = shared->table.copy();
    save_resume_state(state_path, final_state);

    // A failed write ends the download as an I/O error, whatever else happened.
    if (write_error) return make_err(DownloadError::io(*write_error));
    if (first_error) return make_err(std::move(*first_error));
    if (cancel.is_cancelled()) return make_err(DownloadError::paused());
    return shared->downloaded.load();
}

}  // namespace zyq::core
