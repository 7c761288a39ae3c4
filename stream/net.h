// Thin TCP helpers over BSD sockets: resolution, connect with a time limit,
// complete writes and reads with a deadline.
//
// Linux notes: sockets are created with SOCK_CLOEXEC, and every send uses
// MSG_NOSIGNAL so a peer that went away makes the write fail with EPIPE
// rather than raising SIGPIPE.
//
// Thread safety: all functions are free of shared state.
#pragma once

#include <netdb.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "stream/child_process.h"

namespace kestrova {

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

struct NetError {
    std::string text;  // the platform's error text
};

// getaddrinfo for a TCP connection; the error is gai_strerror's text. An
// empty list (no address) is returned as a null pointer.
std::variant<AddrInfoList, NetError> resolve_tcp(const std::string& host, const std::string& port);

// Connects to one address, waiting at most `limit`; the socket returned is
// blocking again.
std::variant<UniqueFd, NetError> connect_with_limit(const addrinfo& address,
                                                    std::chrono::milliseconds limit);

// Tries the addresses of the list in order until one connects, all within
// one overall `limit` (a name can resolve to ::1 first while the server
// listens on 127.0.0.1 only). The error is the last address's.
std::variant<UniqueFd, NetError> connect_first(const addrinfo& list,
                                               std::chrono::milliseconds limit);

// Resolves and connects with connect_first.
std::variant<UniqueFd, NetError> connect_any(const std::string& host, const std::string& port,
                                             std::chrono::milliseconds limit);

// Caps the socket's send buffer. A source connection keeps little queued,
// so a server that stops reading makes sends stall after seconds of audio
// rather than minutes. Failure is ignored (the default stays).
void limit_send_buffer(int socket_fd, int bytes);

// Writes everything; false on any failure. send_all is for sockets, write_all
// for pipes.
bool send_all(int socket_fd, const void* data, size_t size);
bool write_all(int fd, const void* data, size_t size);

enum class WaitResult { ready, timeout, error };
// Waits until `fd` is readable (or at end of file / error) for at most `limit`.
WaitResult wait_readable(int fd, std::chrono::milliseconds limit);

// Reads from a socket until `done(text_so_far)` says so, the peer closes, the
// buffer holds `max_bytes`, or the deadline passes. Returns what was read
// (possibly nothing).
std::string read_answer(int socket_fd, size_t max_bytes, std::chrono::milliseconds limit,
                        bool (*done)(std::string_view));

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::string_view bytes);

}  // namespace kestrova
