// Pipe ends on Linux. Every end is O_CLOEXEC, so a child started by another
// thread never inherits it (an inherited write end would keep a pipe from
// ever reaching end of file). Writing into a pipe whose reader is gone fails
// with EPIPE: the process ignores SIGPIPE (ignore_sigpipe, posix_io.h).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/pipe.h"
#include "platform/posix_io.h"

namespace kestrova {

void PipeReader::close() {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = -1;
}

ReadResult PipeReader::read_within(std::span<char> buffer, std::chrono::milliseconds limit,
                                   const WakeEvent* wake) {
    if (native_ < 0) return {ReadStatus::end, 0};
    int fd = static_cast<int>(native_);
    switch (posix::wait_readable(fd, limit, wake)) {
        case posix::Ready::yes:
            break;
        case posix::Ready::timeout:
            return {ReadStatus::timeout, 0};
        case posix::Ready::woken:
            return {ReadStatus::woken, 0};
        case posix::Ready::error:
            return {ReadStatus::end, 0};
    }
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {ReadStatus::end, 0};
        return {ReadStatus::data, static_cast<std::size_t>(n)};
    }
}

void PipeWriter::close() {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = -1;
}

bool PipeWriter::write_all(const void* data, std::size_t size) {
    if (native_ < 0) return false;
    ignore_sigpipe();
    return posix::write_all(static_cast<int>(native_), data, size);
}

std::optional<PipePair> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return PipePair{PipeReader(fds[0]), PipeWriter(fds[1])};
}

}  // namespace kestrova
