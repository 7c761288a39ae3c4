/*
 * Parks and wakes threads with the raw futex system call; the kernel compares the word with
 * `expected` before sleeping, so a change made just before the call is not missed.
 */
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/address_wait.h"

namespace kestrova {

void wait_on_address(const std::atomic<uint32_t>& word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            nullptr, nullptr, 0);
}

bool wait_on_address_for(const std::atomic<uint32_t>& word, uint32_t expected,
                         std::chrono::milliseconds limit) {
    if (limit.count() <= 0) return word.load() != expected;
    // The timeout is relative: 1500 ms becomes 1 s and 500000000 ns.
    timespec relative{static_cast<time_t>(limit.count() / 1000),
                      static_cast<long>(limit.count() % 1000) * 1000000L};
    long rc = syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAIT_PRIVATE,
                      expected, &relative, nullptr, 0);
    // An already changed word (EAGAIN) or a signal (EINTR) also fails the call but gives true.
    return !(rc != 0 && errno == ETIMEDOUT);
}

void wake_all_on_address(const std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
}

}  // namespace kestrova
