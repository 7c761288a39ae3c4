// TCP client sockets: name resolution, connection with a time limit, sends
// that give up when the peer takes nothing for too long, and waits for an
// answer or for the peer to close that a WakeEvent can cut short.
//
// Platform notes: on Linux a write to a peer that went away fails with EPIPE
// (sends use MSG_NOSIGNAL); on Windows Winsock is started once, on first use.
// Error texts are the platform's own.
//
// Thread safety: the free functions share no state. A Socket is used by one
// thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/wake_event.h"

namespace kestrova {

struct NetError {
    std::string text;  // the platform's error text
};

// One resolved address, opaque above this layer.
struct SocketAddress {
    int family = 0;
    std::vector<std::byte> bytes;  // the platform's socket address
};

// Every address of `host`:`port` for a TCP connection, in the resolver's
// order; an empty list when there is none.
std::variant<std::vector<SocketAddress>, NetError> resolve_tcp(const std::string& host,
                                                               const std::string& port);

// Why a TLS handshake failed: the server's certificate did not verify, the
// server answered with something that is not TLS, or anything else.
enum class TlsErrorKind { certificate, not_tls, failed };
struct TlsError {
    TlsErrorKind kind = TlsErrorKind::failed;
    std::string text;  // the TLS library's own reason
};

enum class SocketSendStatus { ok, stalled, woken, failed };
struct SendResult {
    SocketSendStatus status = SocketSendStatus::failed;
    std::size_t sent = 0;  // bytes taken by the system, whatever the status
};

enum class WaitStatus { ready, timeout, woken, failed };

// What the peer's acknowledgements say of its receive window, counted in
// bytes of the stream we send.
struct PeerWindow {
    std::uint64_t acked = 0;  // bytes the peer has acknowledged, all told
    std::uint64_t edge = 0;   // how far its advertised window lets us send
    bool shut = false;        // data of ours waits that the window keeps out
    // The step in which the peer states its window (1 << its window scale),
    // in bytes; 0 where the system does not say.
    std::uint32_t unit = 0;
};

class Socket {
  public:
    Socket() = default;
    Socket(Socket&& other) noexcept
        : native_(std::exchange(other.native_, kInvalid)),
          event_(std::exchange(other.event_, 0)),
          tls_(std::move(other.tls_)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    // Connects to one address, waiting at most `limit`.
    static std::variant<Socket, NetError> connect(const SocketAddress& address,
                                                  std::chrono::milliseconds limit);
    // Resolves, then tries every address in turn, each with `limit`; the
    // error is the last address's (or the resolver's).
    static std::variant<Socket, NetError> connect_any(const std::string& host,
                                                      const std::string& port,
                                                      std::chrono::milliseconds limit);

    // A socket listening on 127.0.0.1:`port` (0: a free port), for the local
    // control point: nothing outside this machine can reach it.
    static std::variant<Socket, NetError> listen_loopback(std::uint16_t port);
    // The port a listening socket is bound to (0 when unknown).
    std::uint16_t local_port() const;
    // The next connection of a listening socket, waiting at most `limit` or
    // until `wake` is set; nothing on timeout, wake or failure.
    std::optional<Socket> accept(std::chrono::milliseconds limit, const WakeEvent* wake = nullptr);

    bool is_open() const { return native_ != kInvalid; }
    void close();

    // Runs a TLS client handshake on a connected socket, within `limit`:
    // the server's certificate must chain to `ca_file` (a PEM file), or to
    // the system's trust store when it is empty, and must name `host` (a
    // name, sent as SNI, or an IP address). Nothing goes out before the
    // handshake but the handshake itself. From then on send, receive and the
    // waits carry the stream's plain text; on an error the socket is closed.
    std::optional<TlsError> start_tls(const std::string& host, const std::string& ca_file,
                                      std::chrono::milliseconds limit);
    bool is_tls() const { return tls_ != nullptr; }

    // Caps the send buffer, so that a peer that stops reading makes send()
    // stall after seconds of a live stream rather than minutes. A refusal
    // leaves the platform's default.
    void limit_send_buffer(int bytes);

    // Sends all of `data` unless the peer takes nothing for `stall_limit`
    // (SocketSendStatus::stalled), `wake` is set (woken) or the connection fails
    // (failed). `sent` says how far it got.
    SendResult send(std::span<const char> data, std::chrono::milliseconds stall_limit,
                    const WakeEvent* wake = nullptr);

    // The peer's receive window as the system last heard it; nothing where
    // the system does not tell (older Linux kernels, older Windows, Wine).
    std::optional<PeerWindow> peer_window() const;

    // Waits until something can be received: data, or the peer's close.
    WaitStatus wait_readable(std::chrono::milliseconds limit, const WakeEvent* wake = nullptr);

    // Takes what has arrived, without waiting: some bytes, or none with
    // `closed` when the peer closed or the connection failed, or none at all
    // when nothing has arrived yet.
    struct Received {
        std::size_t bytes = 0;
        bool closed = false;  // the peer closed, or the connection failed
    };
    Received receive(std::span<char> buffer);

    // Reads until `done(text_so_far)` says so, the peer closes, `max_bytes`
    // arrived, or `limit` passed. Returns what was read (possibly nothing).
    std::string read_answer(std::size_t max_bytes, std::chrono::milliseconds limit,
                            bool (*done)(std::string_view) = nullptr);

    // An answer read so far, and whether the peer closed after it (which
    // tells a peer that hung up from one still silent).
    struct Answer {
        std::string text;
        bool closed = false;
    };
    // As read_answer, going on from `answer` (which `done` sees whole, and
    // `max_bytes` counts); returns at once once the peer has closed.
    void read_answer_into(Answer& answer, std::size_t max_bytes, std::chrono::milliseconds limit,
                          bool (*done)(std::string_view) = nullptr);

  private:
    static constexpr std::intptr_t kInvalid = -1;
    explicit Socket(std::intptr_t native) : native_(native) {}
    friend std::optional<std::pair<Socket, Socket>> make_socket_pair();

    // The connection's own bytes, under TLS when it is on.
    SendResult send_plain(std::span<const char> data, std::chrono::milliseconds stall_limit,
                          const WakeEvent* wake);
    WaitStatus wait_readable_plain(std::chrono::milliseconds limit, const WakeEvent* wake);
    Received receive_plain(std::span<char> buffer);

    // The TLS session, in tls_*.cpp.
    class Tls;
    struct TlsDelete {
        void operator()(Tls* tls) const;
    };

    std::intptr_t native_ = kInvalid;
    std::intptr_t event_ = 0;  // Windows: the socket's network event
    std::unique_ptr<Tls, TlsDelete> tls_;
};

// Two connected stream sockets in this process, for a stand-in peer.
std::optional<std::pair<Socket, Socket>> make_socket_pair();

}  // namespace kestrova
