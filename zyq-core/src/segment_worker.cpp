#include "segment_worker.hpp"

#include "zyq/common/log.hpp"
#include "backoff.hpp"
#include "body_feed.hpp"
#include "write_buffer.hpp"
#include "zyq/protocol/probe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace zyq::core {

using protocol::ProtocolError;

void SegmentTable::advance(std::uint32_t index, std::uint64_t bytes) {
    std::lock_guard lk(m_);
    if (index >= entries_.size()) return;
    SegmentState& e = entries_[index];
    e.downloaded += bytes;
    if (e.downloaded >= segment_size(e)) e.completed = true;
}

std::vector<SegmentState> SegmentTable::copy() const {
    std::lock_guard lk(m_);
    return entries_;
}

SegmentShared::SegmentShared(protocol::HttpClientPtr client_, PartFile part_, std::vector<SegmentState> table_,
                             std::uint32_t connections, CancellationToken cancel_,
                             std::shared_ptr<RateLimiter> limiter_, std::chrono::milliseconds stall_limit_)
    : client(std::move(client_)),
      part(std::move(part_)),
      table(std::move(table_)),
      cancel(std::move(cancel_)),
      limiter(std::move(limiter_)),
      stall_limit(stall_limit_) {
    // One buffer being filled by each transfer and about as many waiting to be written.
    const std::size_t buffers = 2 * static_cast<std::size_t>(std::max<std::uint32_t>(connections, 1));
    writer = std::make_unique<PartWriter>(part, buffers, kWriteBufferSize, cancel,
                                          [this](std::uint32_t index, std::uint64_t bytes) {
                                              table.advance(index, bytes);
                                              downloaded.fetch_add(bytes, std::memory_order_relaxed);
                                          });
}

std::uint64_t segment_size(const SegmentState& s) { return (s.end < s.start ? 0 : s.end - s.start) + 1; }

std::uint64_t segment_remaining(const SegmentState& s) {
    const std::uint64_t size = segment_size(s);
    return s.downloaded >= size ? 0 : size - s.downloaded;
}

bool segment_done(const SegmentState& s) { return s.completed || s.downloaded >= segment_size(s); }

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::uint64_t> content_range_start(std::string_view v) {
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    if (v.size() < 6) return std::nullopt;
    static constexpr std::string_view unit = "bytes";
    for (std::size_t i = 0; i < unit.size(); ++i) {
        char c = v[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != unit[i]) return std::nullopt;
    }
    v.remove_prefix(unit.size());
    if (v.empty() || !is_space(v.front())) return std::nullopt;
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    std::uint64_t start = 0;
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), start);
    if (ec != std::errc() || p == v.data() || p == v.data() + v.size() || *p != '-') return std::nullopt;
    return start;
}

std::optional<std::uint64_t> content_range_total(std::string_view v) {
    if (!content_range_start(v)) return std::nullopt;
    const auto slash = v.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view t = v.substr(slash + 1);
    while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
    std::uint64_t total = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), total);
    if (ec != std::errc() || p == t.data() || p != t.data() + t.size()) return std::nullopt;
    return total;
}

Result<void, DownloadError> check_range_answer(const protocol::HttpResponseHead& head, const url::Url& url,
                                               std::uint64_t first, std::optional<std::uint64_t> total,
                                               bool if_range) {
    bool usable = false;
    if (head.status == 206) {
        // The body must begin at the byte asked for, or it would land at the wrong offset.
        // And it must be a piece of the file that was probed: another total means the file
        // changed, and its bytes would be spliced into the old ones.
        const auto range = head.header("Content-Range");
        const auto start = range ? content_range_start(*range) : std::nullopt;
        usable = start == first && (!total || (range && content_range_total(*range) == total));
    } else if (head.status >= 200 && head.status <= 299) {
        // Another success status: the server sent the whole resource from its first byte, which
        // is only usable when that is where this segment continues. With If-Range it says the
        // file is no longer the one probed.
        usable = first == 0 && !if_range;
    }
    if (usable) return {};
    return make_err(DownloadError::protocol(ProtocolError::from_status(head.status, url)));
}

namespace {

DownloadError protocol_error(ProtocolError e) { return DownloadError::protocol(std::move(e)); }

// Why the writer took no more: its failed write, else a cancel.
DownloadError writer_stopped(const SegmentShared& shared) {
    if (auto e = shared.writer->error()) return DownloadError::io(*e);
    return DownloadError::paused();
}

// The body of one attempt: gathered in the attempt's buffer and handed to the part writer in
// pieces, never past the segment's end. `seg` carries the progress across attempts: the bytes
// handed to the writer, which counts them (the table, the shared counter) only once they are
// in the file.
class SegmentBody {
public:
    SegmentBody(SegmentState& seg, SegmentShared& shared, WriteBuffer& buffer, std::optional<DownloadError>& stop)
        : seg_(seg), shared_(shared), buffer_(buffer), feed_{buffer, shared.cancel, shared.limiter.get(), stop} {}

    // The body handler: takes what it can of `chunk`; false ends the transfer.
    bool take(std::span<const char> chunk) {
        return feed_body(chunk, feed_, [this] { return bound(); }, [this] { return taken(); });
    }

    // Hands the bytes held to the writer, which writes them after those handed over before.
    std::optional<DownloadError> hand_off() {
        const std::size_t n = buffer_.size();
        if (n == 0) return std::nullopt;
        if (!shared_.writer->submit(buffer_.release(), n, seg_.start + seg_.downloaded, seg_.index))
            return writer_stopped(shared_);
        seg_.downloaded += n;
        if (seg_.downloaded >= segment_size(seg_)) seg_.completed = true;
        return std::nullopt;
    }

    // The reading was ended by a chunk that arrived once the segment was complete.
    bool stopped_when_complete() const { return full_; }

private:
    // What the segment still takes beyond what the buffer holds, in a buffer of the writer's
    // (waiting while every one of them is taken).
    std::optional<std::uint64_t> bound() {
        const std::uint64_t remaining = segment_remaining(seg_) - buffer_.size();
        if (remaining == 0) {
            full_ = true;
            return std::nullopt;
        }
        if (!buffer_.has_memory()) {
            auto memory = shared_.writer->acquire();
            if (!memory) {
                feed_.stop = writer_stopped(shared_);
                return std::nullopt;
            }
            buffer_.adopt(std::move(memory));
        }
        return remaining;
    }

    FeedStep taken() {
        // Handed over when full or old enough, and as soon as it holds the segment's last byte.
        if (buffer_.size() == segment_remaining(seg_) || buffer_.due()) {
            if (auto failed = hand_off()) {
                feed_.stop = std::move(failed);
                return FeedStep::Stop;
            }
        }
        // Bytes past the segment's end are dropped: the next delivery ends the reading.
        return segment_remaining(seg_) == 0 ? FeedStep::Enough : FeedStep::More;
    }

    SegmentState& seg_;
    SegmentShared& shared_;
    WriteBuffer& buffer_;
    BodyFeed feed_;
    bool full_ = false;
};

// One request for the segment's missing bytes, its body written through `buffer`, which is
// empty on entry and on return.
Result<void, DownloadError> run_attempt(const url::Url& url, SegmentState& seg, SegmentShared& shared,
                                        WriteBuffer& buffer) {
    if (auto scheme = protocol::ensure_http_scheme(url); !scheme) return make_err(protocol_error(scheme.error()));

    const std::uint64_t offset = seg.start + seg.downloaded;
    protocol::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers.emplace_back("Range", fmt::format("bytes={}-{}", offset, seg.end));
    if (shared.if_range) request.headers.emplace_back("If-Range", *shared.if_range);

    std::optional<DownloadError> stop;  // why our own handlers ended the transfer
    SegmentBody body(seg, shared, buffer, stop);
    protocol::HttpHandlers handlers;
    handlers.cancel = &shared.cancel;
    handlers.stall_limit = shared.stall_limit;
    handlers.on_head = [&](const protocol::HttpResponseHead& head) {
        auto usable = check_range_answer(head, url, offset, shared.total, shared.if_range.has_value());
        if (usable) return true;
        stop = std::move(usable).error();
        return false;
    };
    handlers.on_body = [&](std::span<const char> chunk) { return body.take(chunk); };

    auto sent = shared.client->send(request, handlers);
    // Whatever ended the transfer, what arrived goes to the file: a retry or a resume goes on
    // after it. After a cancel the writer takes nothing more.
    auto unwritten = body.hand_off();
    if (stop) return make_err(std::move(*stop));
    if (unwritten) return make_err(std::move(*unwritten));
    if (body.stopped_when_complete()) return {};
    if (!sent) {
        if (shared.cancel.is_cancelled()) return make_err(DownloadError::paused());
        return make_err(protocol_error(std::move(sent).error()));
    }
    if (sent->aborted) {
        // Not our handlers: the token stopped the transfer.
        return make_err(DownloadError::paused());
    }
    if (segment_done(seg)) return {};
    return make_err(DownloadError::failed(
        fmt::format("segment {} ended prematurely ({}/{})", seg.index, seg.downloaded, segment_size(seg))));
}

void warn_retry(std::chrono::milliseconds backoff, const SegmentState& seg, std::uint32_t attempt,
                const DownloadError& error) {
    log::warn("zyq_core::download", fmt::format("retrying segment after {}", duration_debug(backoff)),
              {{"segment", std::to_string(seg.index)}, {"attempt", std::to_string(attempt)}, {"err", error.debug()}});
}

Result<void, DownloadError> attempt_loop(const url::Url& url, SegmentState& seg, std::uint32_t max_retries,
                                         SegmentShared& shared, WriteBuffer& buffer) {
    std::uint32_t attempt = 0;
    for (;;) {
        if (segment_done(seg)) return {};
        if (shared.cancel.is_cancelled()) return make_err(DownloadError::paused());
        auto result = run_attempt(url, seg, shared, buffer);
        if (result) return {};
        // A part file that cannot be written (no space, a quota, an I/O error) fails the same way
        // on every attempt: only transfer errors are retried.
        if (result.error().is<DownloadError::Paused>() || result.error().is<DownloadError::Io>()) return result;
        ++attempt;
        if (attempt > max_retries) return result;
        const auto backoff = backoff_for_attempt(attempt);
        warn_retry(backoff, seg, attempt, result.error());
        if (shared.cancel.wait_for(backoff)) return make_err(DownloadError::paused());
    }
}

}  // namespace

Result<void, DownloadError> download_segment(url::Url url, SegmentState segment, std::uint32_t max_retries,
                                             std::shared_ptr<SegmentShared> shared) {
    shared->active.fetch_add(1);
    auto buffer = WriteBuffer::without_memory(shared->writer->buffer_size());  // one for all attempts
    auto result = attempt_loop(url, segment, max_retries, *shared, buffer);
    shared->writer->give_back(buffer.release());
    // The segment ends once its bytes are in the file (or will never be): its table entry then
    // says how far it got. Bytes that never got there (a failed write, or dropped after a
    // cancel) end a segment that had every byte it asked for.
    if (!shared->writer->wait_for_segment(segment.index) && result) result = make_err(writer_stopped(*shared));
    shared->active.fetch_sub(1);
    return result;
}

}  // namespace zyq::core
