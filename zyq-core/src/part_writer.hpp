#pragma once
// The one writer of a segmented download's part file at any moment. Receivers fill buffers and
// hand them over. A receiver that hands one over while no write is under way and nothing waits
// writes that one itself (still in its cache, and a small file wakes nothing); whatever others
// queue meanwhile goes to a task of the executor, started once for the batch, which writes the
// queue in the order it came until it is empty and then ends. So no receiver is kept from its
// connection by more than its own write, and one writer waits on the disk alone: writes to one
// file are serialised by the kernel anyway, and while the disk is slower than the network (the
// kernel throttling writers of dirty pages, with the file's lock held) many writers spin on that
// lock. Receivers wait only when every buffer is taken, and a freed buffer goes to the one that
// has waited longest.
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

    // At most `buffers` buffers of `buffer_size` bytes exist at once (allocated as needed).
    // Once `cancel` is cancelled, only the write under way is finished; what waits is dropped.
    PartWriter(const PartFile& part, std::size_t buffers, std::size_t buffer_size, CancellationToken cancel,
               OnWritten on_written);
    ~PartWriter();  // finish()
    PartWriter(const PartWriter&) = delete;
    PartWriter& operator=(const PartWriter&) = delete;

    std::size_t buffer_size() const { return buffer_size_; }

    // A buffer to fill; waits while every buffer is taken, behind the receivers that waited
    // first. Null once the writer has stopped (a failed write, a cancel, or finish). A failed
    // allocation throws and counts no buffer.
    std::unique_ptr<char[]> acquire();
    // Gives back a buffer that is not to be written.
    void give_back(std::unique_ptr<char[]> buffer);
    // Queues the first `size` bytes of `buffer` to be written at `offset` and then reported for
    // segment `index`. When nothing is being written or waits, the caller writes them before
    // this returns (and hands to the writer's task what others queued meanwhile); otherwise it
    // returns at once. False when the writer had stopped: the bytes are dropped.
    bool submit(std::unique_ptr<char[]> buffer, std::size_t size, std::uint64_t offset, std::uint32_t index);
    // Waits until nothing of segment `index` waits to be written or the writer has stopped.
    // True when every byte handed over for it was written; false when some were dropped or
    // their write failed.
    bool wait_for_segment(std::uint32_t index);

    // The failed write's error, once one failed. No later write is made.
    std::optional<platform::IoError> error() const;
    // Waits for the write under way and the task that writes the queue, stops the writer and
    // returns the error of a failed write. Nothing is taken afterwards.
    std::optional<platform::IoError> finish();

private:
    struct Job {
        std::unique_ptr<char[]> buffer;
        std::size_t size = 0;
        std::uint64_t offset = 0;
        std::uint32_t index = 0;
    };
    // A receiver waiting for a buffer. The writer owns these and frees them only with itself,
    // so a wake sent after the lock is released never reaches freed memory: at worst it reaches
    // a later waiter that reuses the slot, which finds nothing for it and waits on.
    struct Waiter {
        std::condition_variable cv;
        std::unique_ptr<char[]> buffer;  // handed to it
        bool woken = false;              // taken off handed_ by whoever woke it: it wakes the next
    };

    // Writes the queue in order until `limit` buffers are written, the queue is empty or the
    // writer stops, and wakes the receivers handed a buffer. Called with the lock held and the
    // writer's role taken; returns with the lock held and the role still taken.
    void write_queue(std::unique_lock<std::mutex>& lk, std::size_t limit);
    // The writer's task: writes the queue until it is empty, then gives up the role.
    void run_task();
    // Called with the lock held and the role taken while work is queued: a task of the executor
    // takes the role on. When none can be started (whatever scheduling throws), the caller writes
    // the queue itself. Returns with the lock released, the role no longer the caller's.
    void hand_to_task(std::unique_lock<std::mutex>& lk);
    // Called with the lock held by the role-holder that leaves.
    void give_up_role_locked();
    // Called with the lock held after a write of `job` (failed when `ok` is false): frees its
    // buffer, settles its segment, stops the writer after a failure. Returns a waiter to wake.
    Waiter* written_locked(Job job, bool ok);
    // Called with the lock held: `buffer` goes to the receiver that has waited longest, else to
    // the free buffers. Returns a waiter to wake: that receiver, or with relayed wakes the first
    // one handed a buffer once `batch` of them have one.
    Waiter* release_locked(std::unique_ptr<char[]> buffer, std::size_t batch);
    // Called with the lock held: the first receiver handed a buffer and not yet woken, to be
    // woken now, when no wake is under way and `batch` of them (or all that wait) have one.
    Waiter* start_wakes_locked(std::size_t batch);
    Waiter* take_handed_locked();
    // Called with the lock held: the queue is dropped and no write follows.
    void stop_locked();
    // Called with the lock held: every receiver waiting for a buffer or a segment looks again.
    void wake_all_locked();
    bool closed_locked() const { return stopped_ || finishing_ || cancel_.is_cancelled(); }

    const PartFile& part_;
    const std::size_t max_buffers_;
    const std::size_t buffer_size_;
    // Waking a receiver costs the writer a system call between two of its writes, on a clean
    // page cache about a quarter of the time a write takes, and while the writer is the
    // bottleneck nearly every freed buffer has a receiver waiting for it. With more than 32
    // buffers (over 16 connections) the writer therefore relays its wakes: it wakes the first
    // receiver handed a buffer only once `wake_batch_` have one (or all that wait, or when it
    // rests), and each receiver woken wakes the next one handed a buffer. That pays only where
    // many receivers wait (measured from 24 connections up; the figures are in the history of
    // this threshold): with fewer, each receiver is woken as it is handed a buffer, which costs
    // less there.
    const bool relay_wakes_;
    const std::size_t wake_batch_;
    CancellationToken cancel_;
    OnWritten on_written_;

    mutable std::mutex m_;
    std::condition_variable settled_;  // waiting for a segment's bytes, or for the writer to rest
    std::deque<Job> queue_;
    std::vector<std::unique_ptr<char[]>> free_;
    std::size_t allocated_ = 0;
    std::deque<Waiter*> waiting_;  // for a buffer, first come first; none while one is free
    std::deque<Waiter*> handed_;   // handed a buffer, not yet woken, in the same order
    std::size_t wakes_ = 0;        // woken receivers that have yet to wake the next one
    std::vector<std::unique_ptr<Waiter>> waiters_;  // every Waiter made
    std::vector<Waiter*> spare_waiters_;
    std::unordered_map<std::uint32_t, std::size_t> pending_;  // queued or being written, per segment
    std::unordered_set<std::uint32_t> dropped_;               // segments that lost bytes handed over
    std::size_t settle_waiters_ = 0;  // nobody is woken when there are none
    // The writer's role: a receiver writing its own buffer, the executor task writing the
    // queue, or finish(). Something is queued only while the role is taken.
    bool writing_ = false;
    bool stopped_ = false;    // no write is made any more
    bool finishing_ = false;  // nothing more is taken
    std::optional<platform::IoError> error_;
    CancelCallback wake_on_cancel_;
};

// Test seams of PartWriter; empty outside tests. `run_task` stands for executor::run when the
// writer hands its queue to a task, `allocate` for the allocation of a buffer; either may throw.
struct WriterSeams {
    std::function<void(std::function<void()>)> run_task = {};
    std::function<std::unique_ptr<char[]>(std::size_t)> allocate = {};
};
void set_writer_seams(WriterSeams seams);

}  // namespace zyq::core
