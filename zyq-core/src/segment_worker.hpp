#pragma once
// The worker of one segment: ranged GET requests, chunks written at their offsets, bounded
// retries with a linear back-off, the shared speed limit and the download's cancellation.
#include "zyq/common/cancellation.hpp"
#include "zyq/common/result.hpp"
#include "part_file.hpp"
#include "part_writer.hpp"
#include "rate_limiter.hpp"
#include "zyq/core/types.hpp"
#include "zyq/protocol/http_client.hpp"
#include "zyq/url/url.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zyq::core {

// The segment table: one entry per segment, advanced by the part writer as it writes.
class SegmentTable {
public:
    explicit SegmentTable(std::vector<SegmentState> entries) : entries_(std::move(entries)) {}
    // Counts `bytes` more of the entry at `index` as written, and flags it complete once every
    // byte is; an index beyond the table changes nothing.
    void advance(std::uint32_t index, std::uint64_t bytes);
    std::vector<SegmentState> copy() const;

private:
    mutable std::mutex m_;
    std::vector<SegmentState> entries_;
};

// What all workers of one segmented download share.
struct SegmentShared {
    SegmentShared(protocol::HttpClientPtr client, PartFile part, std::vector<SegmentState> table,
                  std::uint32_t connections, CancellationToken cancel, std::shared_ptr<RateLimiter> limiter,
                  std::chrono::milliseconds stall_limit);

    protocol::HttpClientPtr client;
    PartFile part;
    SegmentTable table;
    std::atomic<std::uint64_t> downloaded{0};  // every written byte, resumed ones included
    std::atomic<std::uint64_t> active{0};      // workers running
    CancellationToken cancel;                  // the download's token
    std::shared_ptr<RateLimiter> limiter;      // null: no speed limit
    // The probed size: a 206 answer must name it as its Content-Range total, or its bytes
    // belong to another file. Unset: not checked.
    std::optional<std::uint64_t> total;
    // The probe's validator (a strong ETag, else Last-Modified), sent as If-Range so that a
    // file that changed answers 200 instead of splicing new bytes into old ones.
    std::optional<std::string> if_range;
    // How long a request may receive nothing before its attempt ends as stalled: the download's
    // own limit, passed on.
    std::chrono::milliseconds stall_limit;
    // The part file's one writer. It counts bytes (the table, `downloaded`) as it writes them,
    // so it is declared last: it ends before what it counts into.
    std::unique_ptr<PartWriter> writer;
};

// The segment's length (`end` before `start` counts as one byte).
std::uint64_t segment_size(const SegmentState& s);
// Bytes still missing, 0 when `downloaded` already covers the segment.
std::uint64_t segment_remaining(const SegmentState& s);
// Finished: flagged complete, or every byte written.
bool segment_done(const SegmentState& s);

// The start offset of a Content-Range value "bytes X-Y/Z" (unit case ignored); nullopt when
// the value is not of that form.
std::optional<std::uint64_t> content_range_start(std::string_view value);

// The total of a Content-Range value "bytes X-Y/Z"; nullopt for "*" or another form.
std::optional<std::uint64_t> content_range_total(std::string_view value);

// Whether the head of the answer to a segment's request for the bytes from `first` on lets its
// body be written from there: a 206 whose Content-Range starts at `first` and, when the probed
// `total` is known, names it as the resource's size; or another success status (the whole
// resource) when `first` is 0 and the request carried no If-Range. Any other answer is the
// status error of `url`. The range's end is not checked: a shorter body ends the attempt before
// the segment's end, a longer one is cut there.
Result<void, DownloadError> check_range_answer(const protocol::HttpResponseHead& head, const url::Url& url,
                                               std::uint64_t first, std::optional<std::uint64_t> total,
                                               bool if_range);

// Runs the worker of `segment` to its end: counts itself active, and
// tries at most 1 + `max_retries` times. Success means the segment is finished.
Result<void, DownloadError> download_segment(url::Url url, SegmentState segment, std::uint32_t max_retries,
                                             std::shared_ptr<SegmentShared> shared);

}  // namespace zyq::core
