#include "segmented.hpp"

#include "engine_support.hpp"
#include "plan.hpp"
#include "resume_state.hpp"
#include "segment_worker.hpp"
#include "state_writer.hpp"
#include "write_buffer.hpp"
#include "zyq/common/executor.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/platform/output_file.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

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

// The bytes a table counts as written.
std::uint64_t bytes_on_disk(const std::vector<SegmentState>& table) {
    std::uint64_t done = 0;
    for (const SegmentState& s : table) done += std::min(s.downloaded, segment_size(s));
    return done;
}

// A state file is a few hundred bytes per segment; anything far larger is not ours.
constexpr std::size_t kMaxStateFileBytes = 16 * 1024 * 1024;

}  // namespace

std::uint64_t resumable_bytes(const protocol::ProbeInfo& probe, const PartFile& part,
                              const std::filesystem::path& state_path) {
    if (!probe.resumable || !probe.total_size || *probe.total_size == 0) return 0;
    auto table = resumable_segments(part, state_path, resume_state_url(probe.final_url), *probe.total_size,
                                    probe.etag, probe.last_modified);
    if (!table) return 0;
    return bytes_on_disk(*table);
}

std::optional<std::string> if_range_validator(const protocol::ProbeInfo& probe) {
    // A weak ETag may not be used in If-Range.
    if (probe.etag && !probe.etag->starts_with("W/")) return probe.etag;
    if (probe.last_modified) return probe.last_modified;
    return std::nullopt;
}

std::optional<std::vector<SegmentState>> resumable_segments(const PartFile& part,
                                                            const std::filesystem::path& state_path,
                                                            const std::string& final_url, std::uint64_t total,
                                                            const std::optional<std::string>& etag,
                                                            const std::optional<std::string>& last_modified) {
    auto st = part.status();
    if (!st) return std::nullopt;
    if (st->st_size < 0 || static_cast<std::uint64_t>(st->st_size) != total) return std::nullopt;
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
    // The segments were written to another file than the one at the part path now (a copy
    // renamed over it, or written back under its name after it was deleted, which may get its
    // inode number): the bytes they count are not in this one. Every mark the state records
    // must match; a state of an older build records fewer, or none, and is taken on those.
    if (s.part_inode || s.part_birth_ns) {
        auto marks = part.marks();
        if (!marks) return std::nullopt;
        if (s.part_inode && *s.part_inode != marks->inode) return std::nullopt;
        if (s.part_birth_ns && s.part_birth_ns != marks->birth_ns) return std::nullopt;
    }
    // A table that does not describe this file (gaps, overlaps, counts beyond a segment) would
    // let the download finish with bytes that were never fetched.
    if (!segments_are_sound(s.segments, total)) return std::nullopt;
    return std::move(state).value().segments;
}

namespace {

// The stored table when the files continue this download, else a fresh plan.
std::vector<SegmentState> starting_table(const TransferContext& t, const PartFile& part, const std::string& url_text,
                                         std::uint64_t total) {
    if (auto stored = resumable_segments(part, t.state_path, url_text, total, t.probe.etag, t.probe.last_modified))
        return std::move(*stored);
    return plan_segments(total, t.options.connections, effective_min_segment_size(t.options.min_segment_size));
}

// The part file at its full length, keeping the bytes already there.
Result<void, DownloadError> size_part_file(const PartFile& part, std::uint64_t total,
                                          const std::filesystem::path& part_path) {
    if (auto len = part.set_len(total); !len) return make_err(part_file_error(len.error(), part_path));
    // Blocks reserved up front keep many writers of one file from allocating them piecemeal;
    // a file that one buffer holds is written in a single write and needs none of that.
    if (total > kWriteBufferSize) {
        if (auto room = part.reserve(total); !room)
            return make_err(part_file_error(std::move(room).error(), part_path));
    }
    return {};
}

// The state writer of one download. Its first tick comes at once, so that the state file exists
// from the start; it ticks on from a thread of the executor only if the download is still
// running when the next tick is due (a small file is done long before). However run_segments
// is left, the writer has stopped before it returns: it points at the caller's progress sender.
class StateWriterRun {
public:
    explicit StateWriterRun(StateWriterInputs in)
        : stop_(in.stop), writer_(std::make_shared<StateWriter>(std::move(in))), ticks_(start(writer_)) {}
    ~StateWriterRun() { stop(); }
    StateWriterRun(const StateWriterRun&) = delete;
    StateWriterRun& operator=(const StateWriterRun&) = delete;

    void stop() {
        stop_.cancel();
        ticks_.cancel_or_wait();
    }
    // Stops the ticks, then saves the table as the workers left it.
    void stop_and_save() {
        stop();
        writer_->save();
    }

private:
    // The writer's end is never an error of the download.
    static executor::Scheduled start(const std::shared_ptr<StateWriter>& writer) {
        const auto due = StateWriter::Clock::now() + kProgressPeriod;
        try {
            writer->tick();
        } catch (...) {
        }
        return executor::run_at(due, [writer, due] {
            try {
                writer->run_from(due);
            } catch (...) {
            }
        });
    }

    CancellationToken stop_;
    std::shared_ptr<StateWriter> writer_;
    executor::Scheduled ticks_;
};

// Runs the queue's workers one after another until it is empty, each outcome to `done`.
void run_worker_queue(const url::Url& url, std::uint32_t retries, WorkQueue& queue, Completions& done,
                      const std::shared_ptr<SegmentShared>& shared) {
    while (auto s = queue.next()) {
        const std::uint64_t task_id = next_task_id();
        Result<void, DownloadError> r{};
        try {
            r = download_segment(url, *s, retries, shared);
        } catch (const std::exception& e) {
            r = make_err(DownloadError::failed(task_failure_text(task_id, e.what())));
        } catch (...) {
            r = make_err(DownloadError::failed(task_failure_text(task_id, nullptr)));
        }
        done.push(std::move(r));
    }
}

// Starts up to `count` runners of the queue as tasks of the executor; fewer when no more
// threads can be had.
void start_runners(std::size_t count, const TransferContext& t, const std::shared_ptr<WorkQueue>& queue,
                   const std::shared_ptr<Completions>& completions, const std::shared_ptr<SegmentShared>& shared) {
    for (std::size_t i = 0; i < count; ++i) {
        {
            std::lock_guard lk(completions->m);
            ++completions->runners_left;
        }
        try {
            executor::run([url = t.probe.final_url, retries = t.options.max_retries, queue, completions,
                           shared]() mutable {
                {
                    // Released before the runner counts as ended: nothing of the download may
                    // outlive run_segments on a thread of the executor.
                    auto held_queue = std::move(queue);
                    auto held_shared = std::move(shared);
                    run_worker_queue(url, retries, *held_queue, *completions, held_shared);
                }
                completions->runner_ended();
            });
        } catch (const std::system_error&) {
            {
                std::lock_guard lk(completions->m);
                --completions->runners_left;
            }
            // No more threads to be had: the runners that exist work through the queue.
            return;
        }
    }
}

}  // namespace

Result<Transferred, DownloadError> run_segments(const TransferContext& t, PartFile part) {
    const std::uint64_t total = *t.probe.total_size;
    const std::string url_text = resume_state_url(t.probe.final_url);
    auto marks = part.marks();
    if (!marks) return make_err(part_file_error(std::move(marks).error(), t.part_path));
    const std::vector<SegmentState> table = starting_table(t, part, url_text, total);
    if (auto sized = size_part_file(part, total, t.part_path); !sized) return make_err(std::move(sized).error());

    auto shared = std::make_shared<SegmentShared>(t.client, std::move(part), table, t.options.connections, t.cancel,
                                                  t.limiter, t.options.stall_limit);
    shared->downloaded.store(bytes_on_disk(table));
    shared->total = total;
    shared->if_range = if_range_validator(t.probe);

    StateWriterInputs writer_in;
    writer_in.file_name = t.file_name;
    writer_in.url_text = url_text;
    writer_in.state_path = t.state_path;
    writer_in.etag = t.probe.etag;
    writer_in.last_modified = t.probe.last_modified;
    writer_in.part_inode = marks->inode;
    writer_in.part_birth_ns = marks->birth_ns;
    writer_in.total = total;
    writer_in.shared = shared;
    writer_in.download = t.cancel;
    writer_in.progress = t.progress;
    StateWriterRun state_writer(std::move(writer_in));

    // One worker per unfinished segment, in table order, and max(connections, 1) runners that
    // work through them: each takes the next waiting worker as soon as it is free, so no more
    // than that many run at once and they start in the order they were queued. The calling
    // thread is one of the runners; the others are tasks of the executor.
    auto queue = std::make_shared<WorkQueue>();
    for (const SegmentState& s : table)
        if (!segment_done(s)) queue->items.push_back(s);
    const std::size_t worker_count = queue->items.size();
    const std::size_t runner_count =
        std::min<std::size_t>(worker_count, std::max<std::uint32_t>(t.options.connections, 1));
    auto completions = std::make_shared<Completions>();
    if (runner_count > 1) start_runners(runner_count - 1, t, queue, completions, shared);
    if (worker_count > 0) run_worker_queue(t.probe.final_url, t.options.max_retries, *queue, *completions, shared);

    std::optional<DownloadError> first_error;
    for (std::size_t i = 0; i < worker_count; ++i) {
        auto r = completions->pop();
        if (!r && !first_error) first_error = std::move(r).error();
    }
    completions->wait_for_runners();
    // Every worker has ended (also after a cancel, since cancelled workers end promptly), and
    // every byte they handed over is written, or dropped after a cancel or a failed write.
    const auto write_error = shared->writer->finish();
    state_writer.stop_and_save();

    // A run that ends short of the finish leaves its state file for the next, but not when the
    // part path names another file by now: the bytes it records are not in that one, and a build
    // that does not compare the file's identity would take them from it.
    const bool finished = !write_error && !first_error && !t.cancel.is_cancelled();
    if (!finished && !shared->part.check_still_at(t.part_path)) (void)::unlink(t.state_path.c_str());

    // A failed write ends the download as an I/O error, whatever else happened.
    if (write_error) return make_err(part_file_error(*write_error, t.part_path));
    if (first_error) return make_err(std::move(*first_error));
    if (t.cancel.is_cancelled()) return make_err(DownloadError::paused());
    auto kept = shared->part.duplicate();
    if (!kept) return make_err(part_file_error(std::move(kept).error(), t.part_path));
    return Transferred{shared->downloaded.load(), std::move(kept).value()};
}

}  // namespace zyq::core
