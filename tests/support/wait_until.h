// Waiting in a test for what another thread or process does: a request the
// server recorded, a file written, a port closed, a value on a channel. The
// test waits for that event itself, looking every `step`, and gets false when
// it has not happened by the deadline, so it fails with its own message. A
// sleep of a guessed length instead is too short on a loaded machine (or
// under Wine or ThreadSanitizer), and a wait without a deadline hangs until
// CTest kills the whole program.
#pragma once

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "base/channel.h"

namespace kestrova::test {

// True as soon as `done()` holds; false when it still does not after `limit`.
// `done` is asked once more after the last pause, however long that took.
template <class Predicate>
bool wait_until(Predicate&& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

// The next value from `rx` within `limit`; nothing when none came in time or
// every sender is gone and the queue is empty.
template <class T>
std::optional<T> receive_within(Receiver<T>& rx, std::chrono::milliseconds limit) {
    std::optional<T> got;
    wait_until(
        [&] {
            T value;
            const ReceiveStatus status = rx.try_receive(value);
            if (status == ReceiveStatus::ok) got = std::move(value);
            return status != ReceiveStatus::empty;
        },
        limit, std::chrono::milliseconds(5));
    return got;
}

// The first value from `rx` that `match` accepts within `limit`, dropping
// the others; nothing when none came in time or every sender is gone.
template <class T, class Match>
std::optional<T> receive_where(Receiver<T>& rx, Match&& match, std::chrono::milliseconds limit) {
    std::optional<T> found;
    wait_until(
        [&] {
            T value;
            for (ReceiveStatus status; (status = rx.try_receive(value)) != ReceiveStatus::empty;) {
                if (status == ReceiveStatus::disconnected) return true;
                if (match(value)) {
                    found = std::move(value);
                    return true;
                }
            }
            return false;
        },
        limit, std::chrono::milliseconds(5));
    return found;
}

}  // namespace kestrova::test
