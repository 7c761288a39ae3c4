// WaitOnAddress compares the word with `expected` and sleeps only while they
// are equal, like FUTEX_WAIT; it lives in the synchronization library.
#include <windows.h>

#include "platform/address_wait.h"

namespace kestrova {

void wait_on_address(const std::atomic<uint32_t>& word, uint32_t expected) {
    WaitOnAddress(const_cast<std::atomic<uint32_t>*>(&word), &expected, sizeof expected, INFINITE);
}

bool wait_on_address_for(const std::atomic<uint32_t>& word, uint32_t expected,
                         std::chrono::milliseconds limit) {
    if (limit.count() <= 0) return word.load() != expected;
    DWORD ms = limit.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(limit.count());
    if (WaitOnAddress(const_cast<std::atomic<uint32_t>*>(&word), &expected, sizeof expected, ms)) {
        return true;
    }
    return GetLastError() != ERROR_TIMEOUT;
}

void wake_all_on_address(const std::atomic<uint32_t>& word) {
    WakeByAddressAll(const_cast<std::atomic<uint32_t>*>(&word));
}

}  // namespace kestrova
