// Parking a thread on a 32-bit word until another thread changes it: a futex
// on Linux, WaitOnAddress on Windows. The channel's blocking calls are built
// on it.
//
// Thread safety: any thread, any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kestrova {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// Sleeps while `word` holds `expected`; returns at once if it does not.
// Spurious returns are possible: callers re-check and loop.
void wait_on_address(const std::atomic<uint32_t>& word, uint32_t expected);

// The same, for at most `limit`. False when the limit passed (the word may
// still hold `expected`); true otherwise, spurious returns included.
bool wait_on_address_for(const std::atomic<uint32_t>& word, uint32_t expected,
                         std::chrono::milliseconds limit);

// Wakes every thread parked on `word`. Never blocks.
void wake_all_on_address(const std::atomic<uint32_t>& word);

}  // namespace kestrova
