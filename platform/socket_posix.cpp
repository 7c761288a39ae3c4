// Sockets on Linux. Every socket is close-on-exec and non-blocking from the
// start; each operation waits with poll(), so every wait has a limit and can
// include a WakeEvent. Sends use MSG_NOSIGNAL: a peer that went away makes
// the send fail with EPIPE instead of raising SIGPIPE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/posix_io.h"
#include "platform/socket.h"

namespace kestrova {

namespace {

using Clock = std::chrono::steady_clock;

// Takes the code as a parameter because connect also reports values that do not come from errno:
// ETIMEDOUT and what SO_ERROR returned.
NetError errno_error(int code) {
    return NetError{std::strerror(code)};
}

// Clamped at zero because poll() takes a negative timeout as no limit at all, so a deadline
// already passed would wait forever. The cast drops fractions: 0.9 ms left counts as 0.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

// Keeps the resolver's order of addresses. The lookup blocks for as long as the system resolver
// takes, since getaddrinfo has no time limit.
std::variant<std::vector<SocketAddress>, NetError> resolve_tcp(const std::string& host,
                                                               const std::string& port) {
    addrinfo hints{};
    // Asks for both IPv4 and IPv6. Fixing the socket type below keeps getaddrinfo from listing the
    // same address once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        // EAI_SYSTEM only says that the reason is in errno; gai_strerror has no detail for it.
        if (rc == EAI_SYSTEM) return errno_error(errno);
        return NetError{::gai_strerror(rc)};
    }
    std::vector<SocketAddress> addresses;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        // The address bytes are copied out, because freeaddrinfo releases the whole list. The
        // family travels with them so that connect can open a matching socket.
        const auto* raw = reinterpret_cast<const std::byte*>(a->ai_addr);
        addresses.push_back({a->ai_family, {raw, raw + a->ai_addrlen}});
    }
    ::freeaddrinfo(list);
    return addresses;
}

// Can be called again without harm: native_ becomes kInvalid, so a descriptor number that the
// kernel has since given to another file is not closed by mistake. The TLS state goes first, while
// the descriptor is still open.
void Socket::close() {
    tls_.reset();
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = kInvalid;
}

// Best effort: the result is ignored, and Linux doubles the value it is given. A smaller buffer
// makes send_plain meet EAGAIN sooner when the peer stops reading.
void Socket::limit_send_buffer(int bytes) {
    if (native_ < 0) return;
    ::setsockopt(static_cast<int>(native_), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

std::variant<Socket, NetError> Socket::connect(const SocketAddress& address,
                                               std::chrono::milliseconds limit) {
    Socket socket(
        ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!socket.is_open()) return errno_error(errno);
    int fd = static_cast<int>(socket.native_);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(address.bytes.data()),
                  static_cast<socklen_t>(address.bytes.size())) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect. An immediate success skips
        // this whole block.
        if (errno != EINPROGRESS) return errno_error(errno);
        switch (posix::wait_writable(fd, limit)) {
            case posix::Ready::yes:
                break;
            case posix::Ready::timeout:
            // No WakeEvent is passed to this wait, so only the timeout is expected here.
            case posix::Ready::woken:
                return errno_error(ETIMEDOUT);
            case posix::Ready::error:
                return errno_error(errno);
        }
        // Writable only means that the attempt has ended; a refused connection becomes writable
        // too. SO_ERROR holds the outcome, for example ECONNREFUSED, or 0 when connected.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return errno_error(errno);
        if (so_error != 0) return errno_error(so_error);
    }
    return socket;
}

// The limit is on time without progress, not on the whole send: with a limit of 5 s, pieces
// accepted 4 s apart can go on for minutes. Each outcome carries the count of bytes the kernel
// took, which does not mean the peer received them. Empty data returns ok at once, even when
// `wake` is set.
SendResult Socket::send_plain(std::span<const char> data, std::chrono::milliseconds stall_limit,
                              const WakeEvent* wake) {
    SendResult result{SocketSendStatus::ok, 0};
    if (!is_open()) return {SocketSendStatus::failed, 0};
    int fd = static_cast<int>(native_);
    auto last_progress = Clock::now();
    while (result.sent < data.size()) {
        // Checked before each send, because a peer that reads fast enough never lets the loop
        // reach the wait below.
        if (wake != nullptr && wake->is_set()) return {SocketSendStatus::woken, result.sent};
        ssize_t n = ::send(fd, data.data() + result.sent, data.size() - result.sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            result.sent += static_cast<std::size_t>(n);
            last_progress = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // errno has a meaning only after -1, so n == 0 is tested first.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return {SocketSendStatus::failed, result.sent};
        }
        // The deadline runs from the last accepted byte, so a wakeup followed by another EAGAIN
        // does not earn a fresh limit.
        switch (posix::wait_writable(fd, left_until(last_progress + stall_limit), wake)) {
            case posix::Ready::yes:
                break;
            case posix::Ready::timeout:
                return {SocketSendStatus::stalled, result.sent};
            case posix::Ready::woken:
                return {SocketSendStatus::woken, result.sent};
            case posix::Ready::error:
                return {SocketSendStatus::failed, result.sent};
        }
    }
    return result;
}

// The kernel's own TCP state: the peer's window starts where its
// acknowledgements end; SIOCOUTQ counts what we wrote that is not yet
// acknowledged, sent or not.
std::optional<PeerWindow> Socket::peer_window() const {
    if (!is_open()) return std::nullopt;
    const int fd = static_cast<int>(native_);
    tcp_info info{};
    socklen_t length = sizeof info;
    // A socket from make_socket_pair is not TCP, so this call fails and there is no window to
    // report.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    // Older kernels fill a shorter record, without the peer's window.
    if (length < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) return std::nullopt;
    int unacked = 0;
    if (::ioctl(fd, SIOCOUTQ, &unacked) != 0 || unacked < 0) return std::nullopt;
    PeerWindow window;
    // With 1000 bytes acknowledged and a window of 500, the edge is 1500. If 600 bytes are
    // unacknowledged, our data reaches 1600 and the window is shut; with exactly 500 it just fits
    // and is not.
    window.acked = info.tcpi_bytes_acked;
    window.edge = window.acked + info.tcpi_snd_wnd;
    window.shut = window.acked + static_cast<std::uint64_t>(unacked) > window.edge;
    // The peer announces its window in steps of this many bytes: a scale of 7 gives 128.
    window.unit = std::uint32_t{1} << info.tcpi_snd_wscale;
    return window;
}

// Ready covers the end of the stream and a pending error as well as data; receive_plain tells them
// apart.
WaitStatus Socket::wait_readable_plain(std::chrono::milliseconds limit, const WakeEvent* wake) {
    if (!is_open()) return WaitStatus::failed;
    switch (posix::wait_readable(static_cast<int>(native_), limit, wake)) {
        case posix::Ready::yes:
            return WaitStatus::ready;
        case posix::Ready::timeout:
            return WaitStatus::timeout;
        case posix::Ready::woken:
            return WaitStatus::woken;
        case posix::Ready::error:
            break;
    }
    return WaitStatus::failed;
}

// The flag is true once the connection is over, by a close or an error alike; {0, false} means
// nothing has arrived yet. Pass a buffer that is not empty: recv() can return 0 for an empty one,
// which would read as the end.
Socket::Received Socket::receive_plain(std::span<char> buffer) {
    if (!is_open()) return {0, true};
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(native_), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) return {static_cast<std::size_t>(n), false};
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {0, false};
        return {0, true};
    }
}

std::variant<Socket, NetError> Socket::listen_loopback(std::uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!socket.is_open()) return errno_error(errno);
    int fd = static_cast<int>(socket.native_);
    // Lets bind succeed while old connections on the same port are still in TIME_WAIT.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which local_port then reports.
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        return errno_error(errno);
    }
    return socket;
}

std::uint16_t Socket::local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (!is_open() || ::getsockname(static_cast<int>(native_),
                                    reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// A timeout, a wake and a failure all give nullopt; a caller that must tell them apart has to
// check `wake` itself.
std::optional<Socket> Socket::accept(std::chrono::milliseconds limit, const WakeEvent* wake) {
    if (!is_open()) return std::nullopt;
    int fd = static_cast<int>(native_);
    if (posix::wait_readable(fd, limit, wake) != posix::Ready::yes) return std::nullopt;
    // On Linux an accepted socket does not inherit these flags from the listener, so they are
    // given again. The listener is non-blocking, so a connection that vanished after the wait
    // makes this fail rather than hang.
    Socket accepted(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!accepted.is_open()) return std::nullopt;
    return accepted;
}

// Both ends can send and receive. They are Unix-domain sockets, so no port is used and local_port
// has no meaning for them.
std::optional<std::pair<Socket, Socket>> make_socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        return std::nullopt;
    }
    return std::pair<Socket, Socket>{Socket(fds[0]), Socket(fds[1])};
}

}  // namespace kestrova
