#pragma once
// The one writer of a segmented download's part file at any moment. Receivers fill buffers and
// hand them over; the receiver that hands one over while no write is under way takes the
// writer's role and writes what is queued, in the order it came, but only a few buffers: the
// role-holder is itself a receiver, and while the disk is slower than the network the queue
// never empties, so a holder that stayed would leave its own connection unread until the server
// gave up on it. A holder that leaves work queued leaves the role open, and the next receiver
// to come to the writer takes it: one that hands a buffer over, one that would otherwise wait
// for a buffer (woken for it when every receiver waits), or one waiting for its segment to be
// written. Writes to one file are serialised by the kernel anyway, and while the disk is slower
// than the network (the kernel throttling writers of dirty pages, with the file's lock held)
// many writers spin on that lock; one writer waits alone, the other receivers go on receiving,
// and they wait only when every buffer is taken. No thread of its own: a small file wakes
// nothing.
#include "part_file.hpp"
#include "zyq/common/cancellation.hpp"
#include "zyq/platform/io_error.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zyq::core {

class PartWriter {
public:
    // Called on the writing thread once `bytes` more of segment `index` are in the file.
    using OnWritten = std::function<void(std::uint32_t index, std::uint64_t bytes)>;

    // The most buffers a role-holder writes before it goes back to its own transfer (finish()
    // writes whatever is left). A few: a handover costs little, a long run keeps a connection
    // unread for as long as the disk takes.
    static constexpr std::size_t kRunBuffers = 4;

    // At most `buffers` buffers of `buffer_size` bytes exist at once (allocated as needed).
    // Once `cancel` is cancelled, only the write under way is finished; what waits is dropped.
    PartWriter(const PartFile& part, std::size_t buffers, std::size_t buffer_size, CancellationToken cancel,
               OnWritten on_written);
    ~PartWriter();  // finish()
    PartWriter(const PartWriter&) = delete;
    PartWriter& operator=(const PartWriter&) = delete;

    std::size_t buffer_size() const { return buffer_size_; }

    // A buffer to fill; waits while every buffer is taken. While it waits with work queued and
    // nobody writing, the caller writes a run itself (or once before it takes a buffer that
    // receivers waiting already need). Null once the writer has stopped (a failed write, a
    // cancel, or finish).
    std::unique_ptr<char[]> acquire();
    // Gives back a buffer that is not to be written.
    void give_back(std::unique_ptr<char[]> buffer);
    // Queues the first `size` bytes of `buffer` to be written at `offset` and then reported for
    // segment `index`. When no write is under way, the caller writes a run of the queue (its own
    // bytes behind what was queued before them, so perhaps not those) before this returns;
    // otherwise it returns at once. False when the writer had stopped: the bytes are dropped.
    bool submit(std::unique_ptr<char[]> buffer, std::size_t size, std::uint64_t offset, std::uint32_t index);
    // Waits until nothing of segment `index` waits to be written or the writer has stopped,
    // writing runs of the queue itself while nobody else does. True when every byte handed over
    // for it was written; false when some were dropped or their write failed.
    bool wait_for_segment(std::uint32_t index);

    // The failed write's error, once one failed. No later write is made.
    std::optional<platform::IoError> error() const;
    // Waits for the write under way, writes what is still queued, stops the writer and returns
    // the error of a failed write. Nothing is taken afterwards.
    std::optional<platform::IoError> finish();

private:
    struct Job {
        std::unique_ptr<char[]> buffer;
        std::size_t size = 0;
        std::uint64_t offset = 0;
        std::uint32_t index = 0;
    };
    // Writes up to `limit` buffers of the queue, fewer when it empties or the writer stops, and
    // wakes whoever is to take the role next if work is left. Called with the lock held and the
    // writer's role taken; returns with the lock held and the role given up.
    void write_run(std::unique_lock<std::mutex>& lk, std::size_t limit);
    // Nobody writes and something waits to be written: the next receiver to come takes the role.
    bool role_open_locked() const { return !writing_ && !queue_.empty(); }
    // Called with the lock held: the queue is dropped and no write follows.
    void stop_locked();
    bool closed_locked() const { return stopped_ || finishing_ || cancel_.is_cancelled(); }

    const PartFile& part_;
    const std::size_t max_buffers_;
    const std::size_t buffer_size_;
    // Waking a receiver costs the writer a system call between two of its writes, on a clean
    // page cache about a quarter of the time a write takes, and while the writer is the
    // bottleneck nearly every freed buffer has a receiver waiting for it. So the writer wakes
    // one waiter only once this many buffers are free (or as many as wait, or when it gives up
    // its role), and each receiver that takes a buffer wakes the next waiter while any is left.
    const std::size_t wake_batch_;
    CancellationToken cancel_;
    OnWritten on_written_;

    mutable std::mutex m_;
    std::condition_variable buffer_freed_;  // receivers waiting for a buffer, or for the open role
    std::condition_variable settled_;       // waiting for a segment's bytes, or for the writer's role
    std::deque<Job> queue_;
    std::vector<std::unique_ptr<char[]>> free_;
    std::size_t allocated_ = 0;
    std::unordered_map<std::uint32_t, std::size_t> pending_;  // queued or being written, per segment
    std::unordered_set<std::uint32_t> dropped_;               // segments that lost bytes handed over
    // Threads waiting on each: nobody is woken when there are none.
    std::size_t buffer_waiters_ = 0;
    std::size_t settle_waiters_ = 0;
    bool writing_ = false;     // a thread holds the writer's role and writes a run of the queue
    bool stopped_ = false;     // no write is made any more
    bool finishing_ = false;   // nothing more is taken
    std::optional<platform::IoError> error_;
    CancelCallback wake_on_cancel_;
};

}  // namespace zyq::core
