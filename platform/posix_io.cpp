/*
 * Moves whole buffers through a descriptor despite short transfers and interrupting signals, and
 * waits for readiness with a time limit and an optional wake event. The readable and writable
 * waits share one poll loop and differ only in the event they ask for.
 */
#include "platform/posix_io.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace kestrova {

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

namespace posix {

bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_exact(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 is end of file, so a short read fails even though its first bytes are
        // already in `data`.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

Ready wait_for(int fd, short events, std::chrono::milliseconds limit, const WakeEvent* wake) {
    using Clock = std::chrono::steady_clock;
    const bool forever = limit.count() < 0;
    const auto deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : limit);
    // poll skips a negative descriptor, so the second entry stays idle unless a wake event fills
    // it.
    pollfd fds[2] = {{fd, events, 0}, {-1, POLLIN, 0}};
    if (wake != nullptr) {
        if (wake->is_set()) return Ready::woken;
        fds[1].fd = static_cast<int>(wake->native());
    }
    for (;;) {
        int timeout = -1;
        if (!forever) {
            // The time left is worked out anew each round, so signals do not stretch the wait: a
            // 500 ms limit interrupted after 200 goes on for about 300.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        int rc = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return Ready::error;
        if (rc == 0) return Ready::timeout;
        // When both entries are ready, the wake wins.
        if (fds[1].revents != 0) return Ready::woken;
        return Ready::yes;  // POLLHUP / POLLERR too: the next call reports them
    }
}

}  // namespace

Ready wait_readable(int fd, std::chrono::milliseconds limit, const WakeEvent* wake) {
    return wait_for(fd, POLLIN, limit, wake);
}

Ready wait_writable(int fd, std::chrono::milliseconds limit, const WakeEvent* wake) {
    return wait_for(fd, POLLOUT, limit, wake);
}

}  // namespace posix
}  // namespace kestrova
