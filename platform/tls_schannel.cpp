// TLS sessions on Windows.
#include "platform/socket.h"
#include "platform/tls_session.h"

namespace kestrova {

struct Socket::Tls::State {};

Socket::Tls::Tls() : state_(std::make_unique<State>()) {}
Socket::Tls::~Tls() = default;

std::optional<TlsError> Socket::Tls::handshake(Socket&, const std::string&, const std::string&,
                                               std::chrono::milliseconds) {
    return TlsError{TlsErrorKind::failed, "TLS no disponible"};
}

SendResult Socket::Tls::send(Socket&, std::span<const char>, std::chrono::milliseconds,
                             const WakeEvent*) {
    return {SocketSendStatus::failed, 0};
}

WaitStatus Socket::Tls::wait_readable(Socket&, std::chrono::milliseconds, const WakeEvent*) {
    return WaitStatus::failed;
}

Socket::Received Socket::Tls::receive(Socket&, std::span<char>) {
    return {0, true};
}

}  // namespace kestrova
