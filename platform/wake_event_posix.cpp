// The event is a pipe whose read end turns readable, for good, when set()
// writes its one byte: poll() can then wait on it beside any descriptor.
#include <fcntl.h>
#include <unistd.h>

#include "platform/wake_event.h"

namespace kestrova {

WakeEvent::WakeEvent() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        native_ = fds[0];
        native_writer_ = fds[1];
    }
}

WakeEvent::~WakeEvent() {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    if (native_writer_ >= 0) ::close(static_cast<int>(native_writer_));
}

void WakeEvent::set() {
    if (set_.exchange(true, std::memory_order_acq_rel)) return;
    if (native_writer_ >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(static_cast<int>(native_writer_), &byte, 1);
    }
}

}  // namespace kestrova
