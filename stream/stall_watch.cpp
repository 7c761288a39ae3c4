#include "stream/stall_watch.h"

namespace kestrova {

namespace {

// Whether the peer freed less than half of what it took from `from` to `to`.
bool holds_most(std::uint64_t acked_from, std::uint64_t edge_from, std::uint64_t acked_to,
                std::uint64_t edge_to) {
    const std::uint64_t taken = acked_to - acked_from;
    const std::uint64_t freed = edge_to > edge_from ? edge_to - edge_from : 0;
    return taken > 0 && 2 * freed < taken;
}

}  // namespace

bool StallWatch::stalled(const PeerWindow& window, Clock::time_point now) {
    const Reading reading{now, window.acked, window.edge};
    if (!window.shut || (shut_since_ && shut_since_->edge != window.edge)) shut_since_.reset();
    if (window.shut && !shut_since_) shut_since_ = reading;
    readings_.push_back(reading);
    while (readings_.size() > 1 && now - readings_[1].at >= limit_) readings_.pop_front();

    const Reading& oldest = readings_.front();
    if (now - oldest.at < limit_) return false;
    // It held most of what it took in the first half of the span, and in the
    // second half it went on taking without freeing or kept its window shut:
    // a reader's pause shorter than the limit is no proof.
    const Clock::time_point middle = oldest.at + limit_ / 2;
    for (const Reading& r : readings_) {
        if (r.at < middle) continue;
        if (!holds_most(oldest.acked, oldest.edge, r.acked, r.edge)) return false;
        return holds_most(r.acked, r.edge, window.acked, window.edge) ||
               (shut_since_ && now - shut_since_->at >= kShutProof);
    }
    return false;
}

}  // namespace kestrova
