// Descriptor helpers shared by the Linux implementation files of this folder
// (and the Linux-only secret key file). Not for code above the seams.
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/wake_event.h"

namespace kestrova {

// Ignores SIGPIPE for the whole process, once, so that writing to a dead child
// or peer fails with EPIPE instead of ending the program. Every pipe or socket
// writer of this folder calls it first; nothing else needs to.
void ignore_sigpipe();

namespace posix {

// Writes everything, retrying after EINTR; false on any failure.
bool write_all(int fd, const void* data, std::size_t size);
// Reads exactly `size` bytes; false on end of file or failure.
bool read_exact(int fd, void* data, std::size_t size);

enum class Ready { yes, timeout, woken, error };
// Waits until `fd` is readable (data, end of file or an error to report) for
// at most `limit` (negative: no limit), or until `wake` is set.
Ready wait_readable(int fd, std::chrono::milliseconds limit, const WakeEvent* wake = nullptr);
// The same for writable.
Ready wait_writable(int fd, std::chrono::milliseconds limit, const WakeEvent* wake = nullptr);

}  // namespace posix
}  // namespace kestrova
