#include "part_writer.hpp"

#include <algorithm>
#include <span>

namespace zyq::core {

PartWriter::PartWriter(const PartFile& part, std::size_t buffers, std::size_t buffer_size, CancellationToken cancel,
                       OnWritten on_written)
    : part_(part),
      max_buffers_(std::max<std::size_t>(buffers, 1)),
      buffer_size_(std::max<std::size_t>(buffer_size, 1)),
      wake_batch_(std::max<std::size_t>(max_buffers_ / 4, 1)),
      cancel_(std::move(cancel)),
      on_written_(std::move(on_written)) {
    // Receivers that wait for a buffer or for their segment see a cancel at once, and what waits
    // with nobody writing is dropped now (a role-holder drops the rest before its next write).
    wake_on_cancel_ = cancel_.on_cancel([this] {
        {
            std::lock_guard lk(m_);
            if (!writing_) stop_locked();
        }
        buffer_freed_.notify_all();
        settled_.notify_all();
    });
}

PartWriter::~PartWriter() { finish(); }

void PartWriter::stop_locked() {
    stopped_ = true;
    for (Job& j : queue_) {
        dropped_.insert(j.index);
        free_.push_back(std::move(j.buffer));
    }
    queue_.clear();
    pending_.clear();
}

std::unique_ptr<char[]> PartWriter::acquire() {
    std::unique_lock lk(m_);
    bool wrote = false;
    for (;;) {
        if (closed_locked()) return nullptr;
        // A caller that would wait writes instead. So does one that takes a buffer receivers
        // already wait for (once: it goes back to its transfer with the next buffer it finds),
        // since none of them would come to write what is queued before it is woken.
        const std::size_t spare = free_.size() + (max_buffers_ - allocated_);
        if (role_open_locked() && (spare == 0 || (!wrote && spare <= buffer_waiters_))) {
            writing_ = true;
            // Buffers free already go to the receivers waiting for them meanwhile.
            if (!free_.empty() && buffer_waiters_ != 0) buffer_freed_.notify_one();
            write_run(lk, kRunBuffers);
            wrote = true;
            continue;
        }
        if (!free_.empty()) {
            auto b = std::move(free_.back());
            free_.pop_back();
            // The writer wakes one waiter for several freed buffers: the others are woken from
            // here, off the writer's path, as is one to take an open role.
            const bool pass_on = buffer_waiters_ != 0 && (!free_.empty() || role_open_locked());
            lk.unlock();
            if (pass_on) buffer_freed_.notify_one();
            return b;
        }
        if (allocated_ < max_buffers_) {
            ++allocated_;
            lk.unlock();
            return std::unique_ptr<char[]>(new char[buffer_size_]);
        }
        ++buffer_waiters_;
        buffer_freed_.wait(lk, [&] {
            return closed_locked() || !free_.empty() || allocated_ < max_buffers_ || role_open_locked();
        });
        --buffer_waiters_;
    }
}

void PartWriter::give_back(std::unique_ptr<char[]> buffer) {
    if (!buffer) return;
    bool wake = false;
    {
        std::lock_guard lk(m_);
        free_.push_back(std::move(buffer));
        wake = buffer_waiters_ != 0;
    }
    if (wake) buffer_freed_.notify_one();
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
    // The thread that writes now, or one after it, writes this too.
    if (writing_) return true;
    writing_ = true;
    write_run(lk, kRunBuffers);
    return true;
}

void PartWriter::write_run(std::unique_lock<std::mutex>& lk, std::size_t limit) {
    for (std::size_t n = 0; n < limit && !queue_.empty(); ++n) {
        if (cancel_.is_cancelled()) break;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        const auto w = part_.write_at(job.offset, std::span<const char>(job.buffer.get(), job.size));
        // Counted only once they are in the file.
        if (w) on_written_(job.index, job.size);
        lk.lock();
        free_.push_back(std::move(job.buffer));
        // See wake_batch_: the first receiver woken passes the wake on.
        if (buffer_waiters_ != 0 && free_.size() >= std::min(buffer_waiters_, wake_batch_))
            buffer_freed_.notify_one();
        bool settled = false;
        if (auto it = pending_.find(job.index); it != pending_.end() && it->second > 0) settled = --it->second == 0;
        if (!w) {
            error_ = w.error();
            dropped_.insert(job.index);
            stop_locked();
            settled = true;
            if (buffer_waiters_ != 0) buffer_freed_.notify_all();
        }
        if (settled && settle_waiters_ != 0) settled_.notify_all();
    }
    // A cancel that came during the last write drops what waits (the cancel found the role taken).
    if (cancel_.is_cancelled() && !stopped_) stop_locked();
    writing_ = false;
    if (stopped_ && buffer_waiters_ != 0)
        buffer_freed_.notify_all();
    else if (buffer_waiters_ != 0 && (!free_.empty() || !queue_.empty()))  // a free buffer, or the role
        buffer_freed_.notify_one();
    if (settle_waiters_ != 0) settled_.notify_all();
}

bool PartWriter::wait_for_segment(std::uint32_t index) {
    std::unique_lock lk(m_);
    const auto settled = [&] {
        if (stopped_) return true;
        const auto it = pending_.find(index);
        return it == pending_.end() || it->second == 0;
    };
    while (!settled()) {
        if (role_open_locked()) {
            writing_ = true;
            write_run(lk, kRunBuffers);
            continue;
        }
        ++settle_waiters_;
        settled_.wait(lk, [&] { return settled() || role_open_locked(); });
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
    if (buffer_waiters_ != 0) buffer_freed_.notify_all();  // receivers waiting for a buffer get none
    for (;;) {
        if (writing_) {
            ++settle_waiters_;
            settled_.wait(lk, [&] { return !writing_; });
            --settle_waiters_;
            continue;
        }
        if (queue_.empty()) break;
        // What a role-holder left queued is written now (or dropped after a cancel).
        writing_ = true;
        write_run(lk, queue_.size());
    }
    stopped_ = true;
    lk.unlock();
    wake_on_cancel_.reset();
    lk.lock();
    return error_;
}

}  // namespace zyq::core
