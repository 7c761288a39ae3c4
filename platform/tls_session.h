// The TLS session a Socket owns once start_tls succeeded; one implementation
// per platform (tls_openssl.cpp, tls_schannel.cpp). The session seals and
// opens records in memory and moves them with the socket's plain
// operations, so every wait keeps the socket's limits and WakeEvent. Not
// part of the layer's interface: only the socket files include it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace kestrova {

namespace tls {

// The time left until `deadline`, none once it passed.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline);

// Whether `host` is a literal IPv4 or IPv6 address (checked as an address,
// not as a name, and never sent as SNI).
bool is_ip_address(const std::string& host);

// The error for a certificate file that cannot be used.
TlsError unreadable_certificate(const std::string& file);

// The contents of the operator's certificate file (`file` is UTF-8 text);
// nothing when it cannot be read.
std::optional<std::string> read_certificate_file(const std::string& file);

// The error for a host that no certificate check can be set for (an IPv6
// address with a zone id, "fe80::1%eth0"): the handshake is refused rather
// than left to accept any trusted certificate.
TlsError uncheckable_host(const std::string& host);

// What the server sent during the handshake, to tell a server that speaks
// no TLS on the port (a plain HTTP answer, a close, or silence) from a
// handshake that went wrong.
class Greeting {
  public:
    void saw(std::string_view bytes);
    // The server's first bytes are a TLS record header (handshake or alert).
    bool looks_like_tls() const;
    // The error when the server closed or went silent mid-handshake.
    TlsError without_answer(bool closed) const;
    TlsError not_tls() const;

  private:
    std::string first_;  // the first bytes, up to a record header
};

}  // namespace tls

class Socket::Tls {
  public:
    Tls();
    ~Tls();
    Tls(const Tls&) = delete;
    Tls& operator=(const Tls&) = delete;

    std::optional<TlsError> handshake(Socket& socket, const std::string& host,
                                      const std::string& ca_file, std::chrono::milliseconds limit);
    // As Socket's own: `sent` counts plain text taken, sealed records the
    // socket did not take go out first on the next send.
    SendResult send(Socket& socket, std::span<const char> data,
                    std::chrono::milliseconds stall_limit, const WakeEvent* wake);
    WaitStatus wait_readable(Socket& socket, std::chrono::milliseconds limit,
                             const WakeEvent* wake);
    Received receive(Socket& socket, std::span<char> buffer);

  private:
    // Seals the beginning of `data`, at most one record, onto pending_; how
    // many bytes it took, none when the session failed.
    std::size_t seal(std::span<const char> data);
    // Moves what the session wrote on its own (handshake, alerts) onto
    // pending_.
    void take_written();
    // Hands pending_ to the socket; what it does not take waits for the
    // next flush.
    SocketSendStatus flush(Socket& socket, std::chrono::milliseconds stall_limit,
                           const WakeEvent* wake);

    // Appends the server's next handshake bytes to `into`, waiting at most
    // `limit`; an error when the server closed, went silent or sent no TLS.
    static std::optional<TlsError> read_flight(Socket& socket, tls::Greeting& greeting,
                                               std::chrono::milliseconds limit, std::string& into);

    struct State;
    std::unique_ptr<State> state_;
    std::string pending_;  // sealed records the socket has not taken yet
};

}  // namespace kestrova
