#include "single_stream.hpp"

#include "backoff.hpp"
#include "body_feed.hpp"
#include "engine_support.hpp"
#include "part_file.hpp"
#include "write_buffer.hpp"
#include "zyq/protocol/fetch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>

namespace zyq::core {

using protocol::ProbeInfo;
using Clock = SpeedMeter::Clock;

namespace {

// One attempt of the single stream: the part file emptied, the whole body written from byte 0.
// Returns the bytes written.
Result<std::uint64_t, DownloadError> single_stream_attempt(const TransferContext& t, const PartFile& part,
                                                           bool& local_failure) {
    const ProbeInfo& probe = t.probe;
    const CancellationToken& cancel = t.cancel;
    if (auto emptied = part.set_len(0); !emptied) {
        local_failure = true;
        return make_err(part_file_error(emptied.error(), t.part_path));
    }

    std::uint64_t counter = 0;  // bytes in the file
    WriteBuffer buffer;
    auto last_pub = Clock::now();
    SpeedMeter meter(last_pub, 0);
    std::optional<DownloadError> stop;

    auto publish = [&](Clock::time_point now) {
        const auto reading = meter.tick(now, counter, probe.total_size);
        DownloadProgress snap;
        snap.status = DownloadStatus::Downloading;
        snap.file_name = t.file_name;
        snap.total_bytes = probe.total_size;
        snap.downloaded_bytes = counter;
        snap.speed_bps = reading.speed_bps;
        snap.eta_secs = reading.eta_secs;
        snap.connections = 1;
        publish_progress(t.progress, std::move(snap));
        last_pub = now;
    };

    protocol::HttpHandlers handlers;
    handlers.cancel = &cancel;
    handlers.stall_limit = t.options.stall_limit;
    handlers.on_head = [&](const protocol::HttpResponseHead&) {
        last_pub = Clock::now();
        meter = SpeedMeter(last_pub, 0);
        return true;
    };
    // Writes the bytes held and only then counts them.
    auto write_held = [&]() -> std::optional<DownloadError> {
        const auto w = buffer.write_to(part, counter);
        if (!w) {
            local_failure = true;
            return part_file_error(w.error(), t.part_path);
        }
        counter += *w;
        return std::nullopt;
    };
    BodyFeed feed{buffer, cancel, t.limiter.get(), stop};
    // The whole body is wanted: nothing bounds a piece but the buffer's room.
    auto unbounded = [] { return std::optional<std::uint64_t>(UINT64_MAX); };
    auto taken = [&] {
        if (buffer.due()) {
            if (auto failed = write_held()) {
                stop = std::move(failed);
                return FeedStep::Stop;
            }
        }
        const auto now = Clock::now();
        if (now - last_pub >= kProgressPeriod) publish(now);
        return FeedStep::More;
    };
    handlers.on_body = [&](std::span<const char> chunk) { return feed_body(chunk, feed, unbounded, taken); };

    auto sent = protocol::fetch_stream(*t.client, probe.final_url, handlers);
    // Whatever ended the transfer, what arrived goes to the file.
    auto unwritten = write_held();
    if (stop) return make_err(std::move(*stop));
    if (unwritten) return make_err(std::move(*unwritten));
    if (!sent) {
        if (cancel.is_cancelled()) return make_err(DownloadError::paused());
        return make_err(DownloadError::protocol(std::move(sent).error()));
    }
    if (sent->aborted) return make_err(DownloadError::paused());  // the token stopped a stalled transfer
    // A body that ends before the size the probe gave is a cut answer, not a smaller file. The
    // HEAD's size counts too: a body without a length ends only when the connection does.
    const auto expected = probe.total_size ? probe.total_size : probe.head_size;
    if (expected && counter < *expected)
        return make_err(DownloadError::failed(fmt::format("stream ended prematurely ({}/{})", counter, *expected)));
    return counter;
}

}  // namespace

Result<Transferred, DownloadError> run_single_stream(const TransferContext& transfer, PartFile part) {
    std::uint32_t attempt = 0;
    for (;;) {
        if (transfer.cancel.is_cancelled()) return make_err(DownloadError::paused());
        // Only the transfer is retried: a part file that cannot be emptied or written (no space,
        // a quota, an I/O error) would fail the same way after fetching the body again.
        bool local_failure = false;
        auto result = single_stream_attempt(transfer, part, local_failure);
        if (result) return Transferred{*result, std::move(part)};
        if (local_failure || result.error().is<DownloadError::Paused>()) return make_err(std::move(result).error());
        ++attempt;
        if (attempt > transfer.options.max_retries) return make_err(std::move(result).error());
        if (transfer.cancel.wait_for(backoff_for_attempt(attempt))) return make_err(DownloadError::paused());
    }
}

}  // namespace zyq::core
