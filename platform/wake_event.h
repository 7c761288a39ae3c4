// A one-shot signal that wakes the platform's blocking waits: a read on a
// child's output or a socket wait that is given the event returns as soon as
// the event is set, without polling. Once set it stays set (a stop is not
// taken back).
//
// Thread safety: set() and is_set() may be called from any thread, at any
// time while the object lives; it must outlive every wait that uses it.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrova {

class WakeEvent {
  public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    void set();
    bool is_set() const { return set_.load(std::memory_order_acquire); }

    // For the platform layer: what its waits include (a descriptor that turns
    // readable, or an event handle).
    std::intptr_t native() const { return native_; }

  private:
    std::atomic<bool> set_{false};
    std::intptr_t native_ = -1;
    std::intptr_t native_writer_ = -1;
};

}  // namespace kestrova
