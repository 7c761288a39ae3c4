// Receiving from a channel while watching a stop flag. The channel's receive
// has no time limit, so a consumer that must notice a stop while no message
// arrives polls: try_receive, then a short sleep, until a value comes, the
// channel is disconnected, or the flag is set.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "app/channel.h"

namespace kestrova {

enum class WaitOutcome { value, stopped, disconnected };

// `should_stop` is any callable returning bool.
template <class T, class StopTest>
WaitOutcome receive_unless_stopped(Receiver<T>& rx, StopTest&& should_stop, T& out,
                                   std::chrono::microseconds slice) {
    for (;;) {
        switch (rx.try_receive(out)) {
            case ReceiveStatus::ok:
                return WaitOutcome::value;
            case ReceiveStatus::disconnected:
                return WaitOutcome::disconnected;
            case ReceiveStatus::empty:
                break;
        }
        if (should_stop()) return WaitOutcome::stopped;
        std::this_thread::sleep_for(slice);
    }
}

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
