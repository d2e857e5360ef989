#include "part_writer.hpp"

#include "zyq/common/executor.hpp"

#include <algorithm>
#include <span>

namespace zyq::core {

namespace {
WriterSeams& seams() {
    static WriterSeams s;
    return s;
}
}  // namespace

void set_writer_seams(WriterSeams s) { seams() = std::move(s); }

PartWriter::PartWriter(const PartFile& part, std::size_t buffers, std::size_t buffer_size, CancellationToken cancel,
                       OnWritten on_written)
    : part_(part),
      max_buffers_(std::max<std::size_t>(buffers, 1)),
      buffer_size_(std::max<std::size_t>(buffer_size, 1)),
      relay_wakes_(max_buffers_ > 32),
      wake_batch_(std::max<std::size_t>(max_buffers_ / 4, 1)),
      cancel_(std::move(cancel)),
      on_written_(std::move(on_written)) {
    // Receivers that wait for a buffer or for their segment see a cancel at once, and what waits
    // with nobody writing is dropped now (the role-holder drops the rest before its next write).
    wake_on_cancel_ = cancel_.on_cancel([this] {
        std::lock_guard lk(m_);
        if (!writing_) stop_locked();
        wake_all_locked();
    });
}

PartWriter::~PartWriter() { finish(); }

void PartWriter::wake_all_locked() {
    // Rare (a stop, a cancel, finish), so under the lock: these waiters find their own way off
    // the lists.
    for (Waiter* w : waiting_) w->cv.notify_one();
    for (Waiter* w : handed_) w->cv.notify_one();
    if (settle_waiters_ != 0) settled_.notify_all();
}

void PartWriter::stop_locked() {
    stopped_ = true;
    for (Job& j : queue_) {
        dropped_.insert(j.index);
        free_.push_back(std::move(j.buffer));
    }
    queue_.clear();
    pending_.clear();
    wake_all_locked();
}

PartWriter::Waiter* PartWriter::take_handed_locked() {
    Waiter* w = handed_.front();
    handed_.pop_front();
    w->woken = true;
    ++wakes_;
    return w;
}

PartWriter::Waiter* PartWriter::start_wakes_locked(std::size_t batch) {
    if (wakes_ != 0 || handed_.empty()) return nullptr;
    if (handed_.size() < std::min(batch, handed_.size() + waiting_.size())) return nullptr;
    return take_handed_locked();
}

PartWriter::Waiter* PartWriter::release_locked(std::unique_ptr<char[]> buffer, std::size_t batch) {
    if (waiting_.empty()) {
        free_.push_back(std::move(buffer));
        return nullptr;
    }
    Waiter* w = waiting_.front();
    waiting_.pop_front();
    w->buffer = std::move(buffer);
    if (!relay_wakes_) return w;
    handed_.push_back(w);
    return start_wakes_locked(batch);
}

std::unique_ptr<char[]> PartWriter::acquire() {
    std::unique_lock lk(m_);
    for (;;) {
        if (closed_locked()) return nullptr;
        if (!free_.empty()) {
            auto b = std::move(free_.back());
            free_.pop_back();
            return b;
        }
        if (allocated_ < max_buffers_) {
            // Counted once it exists: an allocation that throws takes no buffer from the bound.
            // A few per download, so made under the lock.
            auto b = seams().allocate ? seams().allocate(buffer_size_) : std::unique_ptr<char[]>(new char[buffer_size_]);
            ++allocated_;
            return b;
        }
        // Every buffer is taken (and none is free while anyone waits). A receiver about to
        // wait wakes those handed a buffer rather than leave that to the writer's next rest.
        Waiter* wake = start_wakes_locked(1);
        if (!wake) break;
        lk.unlock();
        wake->cv.notify_one();
        lk.lock();
    }
    // Wait for a buffer behind those who came first.
    Waiter* me = nullptr;
    if (spare_waiters_.empty()) {
        waiters_.push_back(std::make_unique<Waiter>());
        me = waiters_.back().get();
    } else {
        me = spare_waiters_.back();
        spare_waiters_.pop_back();
    }
    me->woken = false;
    waiting_.push_back(me);
    me->cv.wait(lk, [&] { return me->buffer != nullptr || closed_locked(); });
    Waiter* next = nullptr;
    if (me->woken) {
        // The wake passes on to the next receiver handed a buffer.
        --wakes_;
        if (!handed_.empty()) next = take_handed_locked();
    } else {
        // Woken by a stop, or early: off whichever list it is on.
        if (auto it = std::find(waiting_.begin(), waiting_.end(), me); it != waiting_.end()) waiting_.erase(it);
        if (auto it = std::find(handed_.begin(), handed_.end(), me); it != handed_.end()) handed_.erase(it);
    }
    auto b = std::move(me->buffer);
    spare_waiters_.push_back(me);
    if (closed_locked() && b) free_.push_back(std::move(b));
    lk.unlock();
    if (next) next->cv.notify_one();
    return b;
}

void PartWriter::give_back(std::unique_ptr<char[]> buffer) {
    if (!buffer) return;
    std::unique_lock lk(m_);
    Waiter* wake = release_locked(std::move(buffer), 1);
    lk.unlock();
    if (wake) wake->cv.notify_one();
}

bool PartWriter::submit(std::unique_ptr<char[]> buffer, std::size_t size, std::uint64_t offset, std::uint32_t index) {
    std::unique_lock lk(m_);
    // Nothing is queued behind a cancel or a failure: what a segment has in the file stays one
    // run of bytes from its start, with no gap before later ones.
    if (closed_locked()) {
        free_.push_back(std::move(buffer));
        dropped_.insert(index);
        return false;
    }
    queue_.push_back(Job{std::move(buffer), size, offset, index});
    ++pending_[index];
    if (writing_) {
        // The writer on duty writes this too. The caller, off the writer's path, wakes those
        // handed a buffer.
        Waiter* wake = start_wakes_locked(1);
        lk.unlock();
        if (wake) wake->cv.notify_one();
        return true;
    }
    writing_ = true;
    // Nothing was queued (only a role-holder queues nothing behind it): the caller writes its
    // own buffer, one write away from its transfer.
    write_queue(lk, 1);
    if (!queue_.empty() && !stopped_) {
        hand_to_task(lk);
        return true;
    }
    give_up_role_locked();
    return true;
}

void PartWriter::hand_to_task(std::unique_lock<std::mutex>& lk) {
    // The executor's lock is never taken with ours held.
    lk.unlock();
    try {
        auto task = [this] { run_task(); };
        if (seams().run_task) {
            seams().run_task(task);
        } else {
            executor::run(task);
        }
        return;
    } catch (...) {
        // No thread to be had, or no memory to start one: the task never runs.
    }
    // The caller writes the queue.
    lk.lock();
    write_queue(lk, SIZE_MAX);
    give_up_role_locked();
    lk.unlock();
}

void PartWriter::run_task() {
    std::unique_lock lk(m_);
    write_queue(lk, SIZE_MAX);
    give_up_role_locked();
    // Nothing of the writer is touched once the lock is released: finish() may be waiting to
    // let it go.
}

void PartWriter::give_up_role_locked() {
    // A cancel that came during the last write drops what waits (the cancel found the role taken).
    if (cancel_.is_cancelled() && !stopped_) stop_locked();
    writing_ = false;
    if (settle_waiters_ != 0) settled_.notify_all();
}

PartWriter::Waiter* PartWriter::written_locked(Job job, bool ok) {
    Waiter* wake = release_locked(std::move(job.buffer), wake_batch_);
    bool settled = false;
    if (auto it = pending_.find(job.index); it != pending_.end() && it->second > 0) settled = --it->second == 0;
    if (!ok) {
        dropped_.insert(job.index);
        stop_locked();
        settled = true;
    }
    if (settled && settle_waiters_ != 0) settled_.notify_all();
    return wake;
}

void PartWriter::write_queue(std::unique_lock<std::mutex>& lk, std::size_t limit) {
    Waiter* wake = nullptr;
    std::size_t written = 0;
    for (;;) {
        if (cancel_.is_cancelled() && !stopped_) stop_locked();
        if (written < limit && !queue_.empty() && !stopped_) {
            Job job = std::move(queue_.front());
            queue_.pop_front();
            lk.unlock();
            if (wake) wake->cv.notify_one();
            const auto w = part_.write_at(job.offset, std::span<const char>(job.buffer.get(), job.size));
            // Counted only once they are in the file.
            if (w) on_written_(job.index, job.size);
            lk.lock();
            ++written;
            if (!w) error_ = w.error();
            wake = written_locked(std::move(job), w.ok());
            continue;
        }
        // Whoever was handed a buffer is woken before the writer rests.
        if (!wake) wake = start_wakes_locked(1);
        if (!wake) return;
        lk.unlock();
        wake->cv.notify_one();
        wake = nullptr;
        lk.lock();
    }
}

bool PartWriter::wait_for_segment(std::uint32_t index) {
    std::unique_lock lk(m_);
    const auto settled = [&] {
        if (stopped_) return true;
        const auto it = pending_.find(index);
        return it == pending_.end() || it->second == 0;
    };
    if (!settled()) {
        ++settle_waiters_;
        settled_.wait(lk, settled);
        --settle_waiters_;
    }
    return !dropped_.contains(index);
}

std::optional<platform::IoError> PartWriter::error() const {
    std::lock_guard lk(m_);
    return error_;
}

std::optional<platform::IoError> PartWriter::finish() {
    std::unique_lock lk(m_);
    finishing_ = true;
    wake_all_locked();  // receivers waiting for a buffer get none
    for (;;) {
        if (writing_) {
            ++settle_waiters_;
            settled_.wait(lk, [&] { return !writing_; });
            --settle_waiters_;
            continue;
        }
        if (queue_.empty()) break;
        // Only a role-holder leaves something queued; should one not have, it is written now
        // (or dropped after a cancel).
        writing_ = true;
        write_queue(lk, SIZE_MAX);
        give_up_role_locked();
    }
    stopped_ = true;
    lk.unlock();
    wake_on_cancel_.reset();
    lk.lock();
    return error_;
}

}  // namespace zyq::core
