// The queue between the encoder and one output: bounded in bytes, never
// waits on the encoder's side.
//
// An output that falls behind (a slow server, a busy disk) loses its own
// backlog, not the encoder's time: when a unit does not fit, everything
// queued is dropped and the queue takes units again from the next clean
// point. On Ogg that is the next page that starts a packet; the header pages
// are not sent again, because the listener still has them from the start of
// the connection, and players step over the jump in granule position. A new
// connection or file is different: it begins with no header at all, so the
// output writes the header of the unit's stream first (see EncodedUnit).
//
// Threads: push from the encoder's thread; pop, restart and wait_closed from
// the output's own thread; close from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrova {

// One unit of the encoded stream, shared by the queues of every output.
struct EncodedUnit {
    std::shared_ptr<const std::string> bytes;
    // Whether an output may start at this unit (see SplitUnit::clean).
    bool clean = true;
    // The header pages of the Ogg stream this unit belongs to, which a new
    // connection or file gets before it; null for the frame formats. Units
    // of one chained stream share one object, so a pointer comparison tells
    // when the stream changed.
    std::shared_ptr<const std::string> header;
};

class OutputQueue {
  public:
    explicit OutputQueue(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}

    // Adds a unit without waiting. A unit that does not fit drops the whole
    // backlog; after a drop (or a restart) units are left out until a clean
    // one comes. Nothing is taken once the queue is closed.
    void push(EncodedUnit unit);

    // The next unit, waiting for one up to `limit`. Nothing when none came in
    // time, or when the queue is closed and empty (what was queued before
    // the close is still given out).
    std::optional<EncodedUnit> pop(std::chrono::milliseconds limit);

    // Drops what is queued and waits for the next clean unit: the start of a
    // new connection or file, which wants fresh audio, not what piled up
    // while it was away.
    void restart();

    // Ends the queue: pop no longer waits once it is empty.
    void close();
    bool closed() const;
    // Waits up to `limit` for the queue to be closed; true once it is.
    bool wait_closed(std::chrono::milliseconds limit);

    // Times the backlog was dropped because the output fell behind.
    std::uint64_t drops() const;

  private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<EncodedUnit> units_;
    std::size_t bytes_ = 0;
    bool want_clean_ = true;
    bool closed_ = false;
    std::uint64_t drops_ = 0;
};

}  // namespace kestrova
