#pragma once
// The loop that feeds a response body into a transfer's write buffer, shared by the single
// stream and the segment workers.
#include "rate_limiter.hpp"
#include "write_buffer.hpp"
#include "zyq/common/cancellation.hpp"
#include "zyq/core/types.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zyq::core {

// What a transfer says once a piece is in its buffer.
enum class FeedStep {
    More,    // go on with the chunk
    Stop,    // end the transfer (the reason is set)
    Enough,  // the transfer has all it wants: the rest of the chunk is dropped
};

// Where a body goes, and why feeding it ended the transfer.
struct BodyFeed {
    WriteBuffer& buffer;
    const CancellationToken& cancel;
    RateLimiter* limiter;                // null: no speed limit
    std::optional<DownloadError>& stop;  // set by a cancel, or by the transfer's own steps
};

// Feeds `chunk` into the buffer piece by piece. Before each piece a cancel ends the transfer as
// Paused, and `bound()` gives how many more bytes the transfer takes (none: it ends the
// transfer, having set the reason). A piece is no larger than that, the buffer's room and,
// under a speed limit, kThrottlePiece; it is charged to the limit before it is taken, so that
// each byte is charged once. `taken()` then hands the buffer on when it should. Returns whether
// the transfer goes on, as a body handler does.
template <class Bound, class Taken>
bool feed_body(std::span<const char> chunk, BodyFeed& feed, Bound&& bound, Taken&& taken) {
    while (!chunk.empty()) {
        if (feed.cancel.is_cancelled()) {
            feed.stop = DownloadError::paused();
            return false;
        }
        const std::optional<std::uint64_t> limit = bound();
        if (!limit) return false;
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>({chunk.size(), *limit, feed.buffer.room()}));
        if (feed.limiter) {
            n = std::min(n, kThrottlePiece);
            feed.limiter->throttle(n, &feed.cancel);
        }
        chunk = chunk.subspan(feed.buffer.take(chunk.first(n)));
        switch (taken()) {
            case FeedStep::More: break;
            case FeedStep::Stop: return false;
            case FeedStep::Enough: return true;
        }
    }
    return true;
}

}  // namespace zyq::core
