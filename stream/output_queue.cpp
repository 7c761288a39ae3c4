/*
 * Holds encoded units between a producer that must not wait and a consumer that may. One mutex
 * guards the deque, its byte count and the flags, and one condition variable serves both pop and
 * wait_closed.
 */
#include "stream/output_queue.h"

namespace kestrova {

void OutputQueue::push(EncodedUnit unit) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        const std::size_t size = unit.bytes ? unit.bytes->size() : 0;
        // With capacity 100 and 80 bytes queued, a unit of 30 clears the 80. It is then queued
        // itself if clean; otherwise it is left out too.
        if (bytes_ + size > capacity_) {
            units_.clear();
            bytes_ = 0;
            want_clean_ = true;
            ++drops_;
        }
        if (want_clean_ && !unit.clean) return;
        // A unit larger than the whole capacity still goes through alone.
        want_clean_ = false;
        bytes_ += size;
        units_.push_back(std::move(unit));
    }
    ready_.notify_one();
}

std::optional<EncodedUnit> OutputQueue::pop(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, limit, [&] { return !units_.empty() || closed_; })) {
        return std::nullopt;
    }
    // The wait ended with nothing queued, so the queue is closed.
    if (units_.empty()) return std::nullopt;
    EncodedUnit unit = std::move(units_.front());
    units_.pop_front();
    bytes_ -= unit.bytes ? unit.bytes->size() : 0;
    return unit;
}

void OutputQueue::restart() {
    std::lock_guard lock(mutex_);
    units_.clear();
    bytes_ = 0;
    want_clean_ = true;
}

void OutputQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Wakes every waiter, whether in pop or wait_closed.
    ready_.notify_all();
}

bool OutputQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool OutputQueue::wait_closed(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return ready_.wait_for(lock, limit, [&] { return closed_; });
}

std::uint64_t OutputQueue::drops() const {
    std::lock_guard lock(mutex_);
    return drops_;
}

}  // namespace kestrova
