// WaitOnAddress compares the word with `expected` and sleeps only while they
// are equal, like FUTEX_WAIT; it lives in the synchronization library.
#include <windows.h>

#include "platform/address_wait.h"

namespace kestrova {

void wait_on_address(const std::atomic<uint32_t>& word, uint32_t expected) {
    WaitOnAddress(const_cast<std::atomic<uint32_t>*>(&word), &expected, sizeof expected, INFINITE);
}

void wake_all_on_address(const std::atomic<uint32_t>& word) {
    WakeByAddressAll(const_cast<std::atomic<uint32_t>*>(&word));
}

}  // namespace kestrova
