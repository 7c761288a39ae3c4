/*
 * Opens TCP connections under a time limit and then moves bytes over the open descriptor.
 * connect_any goes through resolve_tcp and connect_first, which hands each address in turn to
 * connect_with_limit. Failures on that path come back as NetError text, while send_all and
 * write_all report a bare false and read_answer returns whatever it collected. Time limits are
 * measured on the steady clock, so changing the system time doesn't stretch or shorten them.
 */
#include "stream/net.h"

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrova {

using Clock = std::chrono::steady_clock;

std::variant<AddrInfoList, NetError> resolve_tcp(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        // For EAI_SYSTEM the real cause is in errno, and gai_strerror would give only a generic
        // text.
        if (rc == EAI_SYSTEM) return NetError{std::strerror(errno)};
        return NetError{::gai_strerror(rc)};
    }
    return AddrInfoList(list);
}

std::variant<UniqueFd, NetError> connect_with_limit(const addrinfo& address,
                                                    std::chrono::milliseconds limit) {
    // Non-blocking from the start, so that connect returns at once and the wait happens in poll,
    // where it can be bounded.
    UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         address.ai_protocol));
    if (!fd.valid()) return NetError{std::strerror(errno)};
    if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
        // EINPROGRESS means the handshake is under way; any other error is final for this address.
        if (errno != EINPROGRESS) return NetError{std::strerror(errno)};
        pollfd p{fd.get(), POLLOUT, 0};
        auto deadline = Clock::now() + limit;
        for (;;) {
            // Recomputed on each pass so that signals can't extend the wait. The cast drops
            // fractions: with 0.9 ms left the count is 0 and the attempt ends as timed out.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return NetError{std::strerror(ETIMEDOUT)};
            int rc = ::poll(&p, 1, static_cast<int>(left.count()));
            if (rc > 0) break;
            if (rc == 0) return NetError{std::strerror(ETIMEDOUT)};
            if (errno != EINTR) return NetError{std::strerror(errno)};
        }
        // poll also reports a socket whose connect failed, so being writable proves nothing.
        // SO_ERROR holds the outcome: 0 when connected, otherwise an errno value such as
        // ECONNREFUSED.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
            return NetError{std::strerror(errno)};
        }
        if (so_error != 0) return NetError{std::strerror(so_error)};
    }
    // The other status flags are kept and only O_NONBLOCK is cleared; send_all treats EAGAIN as a
    // failure, so it relies on a blocking socket.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::variant<UniqueFd, NetError> connect_first(const addrinfo& list,
                                               std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Returned as it stands when the limit is zero or negative and no address gets tried.
    NetError last{std::strerror(ETIMEDOUT)};
    for (const addrinfo* a = &list; a != nullptr; a = a->ai_next) {
        // An address gets all the time still left, not an equal share. With a limit of 5000 ms, a
        // first address refused after 1200 ms leaves about 3800 ms for the second, but one that
        // never answers uses up everything.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        auto connected = connect_with_limit(*a, left);
        if (std::holds_alternative<UniqueFd>(connected)) return connected;
        last = std::get<NetError>(connected);
    }
    return last;
}

std::variant<UniqueFd, NetError> connect_any(const std::string& host, const std::string& port,
                                             std::chrono::milliseconds limit) {
    auto resolved = resolve_tcp(host, port);
    if (auto* error = std::get_if<NetError>(&resolved)) return *error;
    auto& list = std::get<AddrInfoList>(resolved);
    if (!list) return NetError{"no address"};
    return connect_first(*list, limit);
}

void limit_send_buffer(int socket_fd, int bytes) {
    ::setsockopt(socket_fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

bool send_all(int socket_fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(socket_fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // send may take only part: if 4096 of 10000 bytes go out, the next pass starts at offset
        // 4096 with 5904 left.
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // write has no counterpart to MSG_NOSIGNAL, so a pipe without a reader gives EPIPE here
        // only if the process ignores or blocks SIGPIPE.
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

WaitResult wait_readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int rc = ::poll(&p, 1, static_cast<int>(limit.count()));
        if (rc > 0) return WaitResult::ready;
        if (rc == 0) return WaitResult::timeout;
        if (errno != EINTR) return WaitResult::error;
    }
}

std::string read_answer(int socket_fd, size_t max_bytes, std::chrono::milliseconds limit,
                        bool (*done)(std::string_view)) {
    std::string text;
    std::string buffer(max_bytes, '\0');
    auto deadline = Clock::now() + limit;
    while (text.size() < max_bytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        WaitResult ready = wait_readable(socket_fd, left);
        if (ready != WaitResult::ready) break;
        // Each call refills the buffer from its start, and asking only for the remaining room
        // keeps the text within max_bytes: with 1000 of 1024 bytes held, at most 24 are read.
        ssize_t n = ::recv(socket_fd, buffer.data(), max_bytes - text.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer.data(), static_cast<size_t>(n));
        // The test sees all the text so far, so an end mark split across two reads is still found.
        if (done != nullptr && done(text)) break;
    }
    return text;
}

std::string base64_encode(std::string_view bytes) {
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    // The length from sodium counts the terminating NUL: 3 input bytes need 5, and the resize
    // below cuts the string to the 4 characters of text.
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), variant);
    out.resize(std::strlen(out.c_str()));
    return out;
}

}  // namespace kestrova
