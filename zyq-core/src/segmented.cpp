#include "segmented.hpp"

#include "engine_support.hpp"
#include "plan.hpp"
#include "resume_state.hpp"
#include "segment_worker.hpp"
#include "state_writer.hpp"
#include "zyq/common/spare_threads.hpp"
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

// Finished workers, in the order in which they ended. `all_done` is cancelled when the last of
// `expected` workers has ended: it stops the state writer that the calling thread runs meanwhile.
struct Completions {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Result<void, DownloadError>> done;
    std::size_t expected = 0;
    std::size_t ended = 0;
    std::size_t runners_left = 0;  // runner threads that still hold the download's state
    CancellationToken all_done;

    void push(Result<void, DownloadError> r) {
        bool last = false;
        {
            std::lock_guard lk(m);
            done.push_back(std::move(r));
            last = ++ended == expected;
        }
        cv.notify_one();
        if (last) all_done.cancel();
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
    if (auto room = part->reserve(total); !room) return make_err(std::move(room).error());

    std::uint64_t already = 0;
    for (const SegmentState& s : table) already += std::min(s.downloaded, segment_size(s));

    auto shared = std::make_shared<SegmentShared>(client, std::move(part).value(), table, options.connections,
                                                  cancel, std::move(limiter));
    shared->downloaded.store(already);
    shared->total = total;
    shared->if_range = if_range_validator(probe);

    // One worker per unfinished segment, in table order. Only max(connections, 1) of them can
    // hold a permit at once, so that many threads run them: each takes the next waiting worker
    // as soon as it is free, which admits the workers in the order they were queued.
    std::vector<SegmentState> pending;
    for (const SegmentState& s : table)
        if (!segment_done(s)) pending.push_back(s);
    auto queue = std::make_shared<WorkQueue>();
    queue->items = std::move(pending);
    const std::size_t runner_count =
        std::min<std::size_t>(queue->items.size(), std::max<std::uint32_t>(options.connections, 1));

    const std::size_t worker_count = queue->items.size();
    auto completions = std::make_shared<Completions>();
    completions->expected = worker_count;
    if (worker_count == 0) completions->all_done.cancel();
    std::size_t started = 0;
    for (std::size_t i = 0; i < runner_count; ++i) {
        {
            std::lock_guard lk(completions->m);
            ++completions->runners_left;
        }
        try {
            run_on_spare_thread([queue, completions, shared, url = probe.final_url,
                                 retries = options.max_retries]() mutable {
                {
                    // Released before the runner counts as ended: the part file must be closed
                    // by the time the calling thread renames it.
                    auto held_queue = std::move(queue);
                    auto held_shared = std::move(shared);
                    while (auto s = held_queue->next()) {
                        const std::uint64_t task_id = next_task_id();
                        Result<void, DownloadError> r{};
                        try {
                            r = download_segment(url, *s, retries, held_shared);
                        } catch (const std::exception& e) {
                            r = make_err(DownloadError::failed(task_failure_text(task_id, e.what())));
                        } catch (...) {
                            r = make_err(DownloadError::failed(task_failure_text(task_id, nullptr)));
                        }
                        completions->push(std::move(r));
                    }
                }
                completions->runner_ended();
            });
            ++started;
        } catch (const std::system_error& e) {
            {
                std::lock_guard lk(completions->m);
                --completions->runners_left;
            }
            // No more threads to be had: the runners that exist work through the queue.
            if (started == 0) return make_err(DownloadError::failed(e.what()));
            break;
        }
    }
    // The calling thread would only wait for the workers: it writes the state meanwhile, until
    // the last worker has ended (after a cancel too, since cancelled workers end promptly).
    StateWriterInputs writer_in;
    writer_in.file_name = file_name;
    writer_in.url_text = url_text;
    writer_in.state_path = state_path;
    writer_in.etag = probe.etag;
    writer_in.last_modified = probe.last_modified;
    writer_in.total = total;
    writer_in.shared = shared;
    writer_in.stop = completions->all_done;
    writer_in.download = cancel;
    writer_in.progress = progress;
    try {
        persist_state_loop(std::move(writer_in));
    } catch (...) {
        // The writer's end is never an error of the download; the workers are still waited for.
    }

    std::optional<DownloadError> first_error;
    for (std::size_t i = 0; i < worker_count; ++i) {
        auto r = completions->pop();
        if (!r && !first_error) first_error = std::move(r).error();
    }
    completions->wait_for_runners();

    ResumeState final_state;
    final_state.url = url_text;
    final_state.total_bytes = total;
    final_state.etag = probe.etag;
    final_state.last_modified = probe.last_modified;
    final_state.segments = shared->table.copy();
    std::string bytes;
    bytes.reserve(128);
    serialize_resume_state(final_state, bytes);
    (void)write_resume_state_file(state_path, bytes);

    if (auto f = shared->part.flush(); !f) return make_err(DownloadError::io(f.error()));
    if (first_error) return make_err(std::move(*first_error));
    if (cancel.is_cancelled()) return make_err(DownloadError::paused());
    return shared->downloaded.load();
}

}  // namespace zyq::core
