// The parts of the TLS session shared by both platforms, and the socket's
// operations that go through the session when there is one.
#include <charconv>

#include "platform/socket.h"
#include "platform/tls_session.h"

namespace kestrova {

namespace tls {

namespace {

constexpr std::size_t kRecordHeader = 3;  // type, then the version's major and minor

}  // namespace

bool is_ip_address(const std::string& host) {
    if (host.find(':') != std::string::npos) return true;  // names have no colons
    int parts = 0;
    for (std::size_t at = 0; at <= host.size(); ++parts) {
        std::size_t end = host.find('.', at);
        if (end == std::string::npos) end = host.size();
        unsigned value = 0;
        auto [stop, error] = std::from_chars(host.data() + at, host.data() + end, value);
        if (error != std::errc() || stop != host.data() + end || value > 255) return false;
        at = end + 1;
    }
    return parts == 4;
}

TlsError unreadable_certificate(const std::string& file) {
    return {TlsErrorKind::certificate, "no se pudo leer el archivo " + file};
}

void Greeting::saw(std::string_view bytes) {
    first_.append(bytes.substr(0, kRecordHeader - std::min(first_.size(), kRecordHeader)));
}

bool Greeting::looks_like_tls() const {
    if (first_.empty()) return true;  // nothing seen yet
    auto type = static_cast<unsigned char>(first_[0]);
    if (type != 0x16 && type != 0x15) return false;  // handshake, alert
    return first_.size() < 2 || first_[1] == 0x03;
}

TlsError Greeting::without_answer(bool closed) const {
    if (first_.empty()) return not_tls();
    return {TlsErrorKind::failed, closed ? "the server closed the connection during the handshake"
                                         : "the server stopped answering during the handshake"};
}

TlsError Greeting::not_tls() const {
    return {TlsErrorKind::not_tls,
            first_.empty() ? "no answer to the handshake" : "the answer is not TLS"};
}

}  // namespace tls

void Socket::TlsDelete::operator()(Tls* tls) const {
    delete tls;
}

std::optional<TlsError> Socket::start_tls(const std::string& host, const std::string& ca_file,
                                          std::chrono::milliseconds limit) {
    if (!is_open()) return TlsError{TlsErrorKind::failed, "not connected"};
    std::unique_ptr<Tls, TlsDelete> tls(new Tls);
    if (auto error = tls->handshake(*this, host, ca_file, limit)) {
        close();
        return error;
    }
    tls_ = std::move(tls);
    return std::nullopt;
}

SendResult Socket::send(std::span<const char> data, std::chrono::milliseconds stall_limit,
                        const WakeEvent* wake) {
    if (!tls_) return send_plain(data, stall_limit, wake);
    return tls_->send(*this, data, stall_limit, wake);
}

WaitStatus Socket::wait_readable(std::chrono::milliseconds limit, const WakeEvent* wake) {
    if (!tls_) return wait_readable_plain(limit, wake);
    return tls_->wait_readable(*this, limit, wake);
}

Socket::Received Socket::receive(std::span<char> buffer) {
    if (!tls_) return receive_plain(buffer);
    return tls_->receive(*this, buffer);
}

}  // namespace kestrova
