// Sleeping while watching a stop flag, for the waits that have a set length
// (the reconnection wait, the title file's period).
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace kestrova {

// Sleeps `total` in slices of `slice`, returning early (true) once `stop` is set.
inline bool sleep_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds total,
                                 std::chrono::milliseconds slice) {
    auto deadline = std::chrono::steady_clock::now() + total;
    for (;;) {
        if (stop.load(std::memory_order_acquire)) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        std::this_thread::sleep_for(left < slice ? left : slice);
    }
}

}  // namespace kestrova
