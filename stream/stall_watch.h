// Tells a server that stopped reading from one that reads, by what its
// acknowledgements say of its receive window. The system keeps acknowledging
// what it buffers for a server that no longer reads, hundreds of kilobytes
// or more, so sends go on succeeding long after the server stopped; its
// window tells sooner.
//
// A peer that reads frees, with each acknowledgement, the space of what it
// read: the right edge of its window moves forward by about what it takes.
// One that does not read leaves the edge in place while its window closes;
// Linux, which never pulls an edge back, lets it creep forward by less than
// one unit of the window's scale per acknowledgement. So the peer is stalled
// when, over the last kStallLimit, it freed less than half of what it took
// in the first half, and in the second half went on doing so or kept its
// window shut, our data waiting, for kShutProof (a reader reopens a shut
// window within a round trip). A reader looks stalled only after a pause of
// most of the limit.
//
// Pieces smaller than the window's unit (1 << the peer's window scale) let
// the creep match the data, and the window would tell nothing until the
// peer's buffer is full. So the encoder run sends pieces of at least two
// units (ConnectionOutput::preferred_piece): the creep is then at most a
// third of what the peer takes. Where the system does not give the unit
// (Windows), small pieces keep that blind spot, and the sends stall as
// before once the peer's buffer is full.
//
// Thread safety: one connection's thread owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "platform/socket.h"

namespace kestrova {

class StallWatch {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kShutProof = std::chrono::seconds(2);

    explicit StallWatch(Clock::duration limit) : limit_(limit) {}

    // Takes a reading of the peer's window made at `now` (readings come in
    // time order); true when the peer is stalled.
    bool stalled(const PeerWindow& window, Clock::time_point now);

  private:
    struct Reading {
        Clock::time_point at;
        std::uint64_t acked;
        std::uint64_t edge;
    };

    Clock::duration limit_;
    // From the last reading at least the limit old to the newest.
    std::deque<Reading> readings_;
    // Since when the window has been shut with its edge in place.
    std::optional<Reading> shut_since_;
};

}  // namespace kestrova
