// The parts of the TLS session shared by both platforms, and the socket's
// operations that go through the session when there is one.
#include <array>
#include <charconv>

#include "platform/files.h"
#include "platform/socket.h"
#include "platform/tls_session.h"

namespace kestrova {

namespace tls {

namespace {

// Three bytes are enough to judge an answer, so Greeting keeps no more than this of what the
// server sends.
constexpr std::size_t kRecordHeader = 3;  // type, then the version's major and minor
// Far beyond any bundle of roots; a file picked by mistake is not read whole.
constexpr std::size_t kCertificateFileMaxBytes = 4 * 1024 * 1024;

}  // namespace

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
    // The cast rounds toward zero, so 0.9 ms left already counts as none; a deadline that has
    // passed gives zero, never a negative wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

bool is_ip_address(const std::string& host) {
    if (host.find(':') != std::string::npos) return true;  // names have no colons
    int parts = 0;
    // Running to at == size() gives a trailing dot an empty last part, which from_chars rejects:
    // "1.2.3.4." and "" are both no address.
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

std::optional<std::string> read_certificate_file(const std::string& file) {
    return read_regular_file(path_from_utf8(file), kCertificateFileMaxBytes);
}

TlsError uncheckable_host(const std::string& host) {
    return {TlsErrorKind::certificate, "no se puede comprobar el nombre " + host};
}

void Greeting::saw(std::string_view bytes) {
    // Tops first_ up to the header size, however the bytes were split: with 1 byte held and 5
    // arriving it takes 2, and once full it takes none.
    first_.append(bytes.substr(0, kRecordHeader - std::min(first_.size(), kRecordHeader)));
}

bool Greeting::looks_like_tls() const {
    if (first_.empty()) return true;  // nothing seen yet
    auto type = static_cast<unsigned char>(first_[0]);
    if (type != 0x16 && type != 0x15) return false;  // handshake, alert
    // With one byte so far the version is still unknown, so the answer passes until the next bytes
    // decide.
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

std::optional<TlsError> Socket::Tls::read_flight(Socket& socket, tls::Greeting& greeting,
                                                 std::chrono::milliseconds limit,
                                                 std::string& into) {
    // Without a WakeEvent only data or the limit ends this wait.
    if (socket.wait_readable_plain(limit, nullptr) != WaitStatus::ready) {
        return greeting.without_answer(false);
    }
    std::array<char, 16 * 1024> buffer;
    Received got = socket.receive_plain(buffer);
    if (got.closed) return greeting.without_answer(true);
    // Judged before anything reaches `into`, so bytes that are not TLS never get to the session.
    // One read may hold part of a record; the handshake loops call again for the rest.
    greeting.saw(std::string_view(buffer.data(), got.bytes));
    if (!greeting.looks_like_tls()) return greeting.not_tls();
    into.append(buffer.data(), got.bytes);
    return std::nullopt;
}

SocketSendStatus Socket::Tls::flush(Socket& socket, std::chrono::milliseconds stall_limit,
                                    const WakeEvent* wake) {
    // The session's own records join behind those already waiting, since the peer must get records
    // in the order they were sealed.
    take_written();
    if (pending_.empty()) return SocketSendStatus::ok;
    SendResult sent = socket.send_plain(pending_, stall_limit, wake);
    // Drops only what the socket took, even when the send failed, so the next flush resumes
    // mid-record.
    pending_.erase(0, sent.sent);
    return sent.status;
}

SendResult Socket::Tls::send(Socket& socket, std::span<const char> data,
                             std::chrono::milliseconds stall_limit, const WakeEvent* wake) {
    SendResult result{SocketSendStatus::ok, 0};
    for (;;) {
        // Records from before go first, then each piece as it is sealed.
        result.status = flush(socket, stall_limit, wake);
        // Checked after the flush, so ok means the last record has gone out too. After a stall,
        // `sent` includes text whose record still waits in pending_: the caller goes on from there
        // and must not send that text again.
        if (result.status != SocketSendStatus::ok || result.sent == data.size()) return result;
        std::size_t taken = seal(data.subspan(result.sent));
        // Some data is left here, so zero can only mean that sealing failed.
        if (taken == 0) return {SocketSendStatus::failed, result.sent};
        result.sent += taken;
    }
}

void Socket::TlsDelete::operator()(Tls* tls) const {
    // Tls is a complete type here, so its destructor runs and frees the session state.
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
    // Set only after the handshake succeeded; until then tls_ stays as it was and the handshake
    // uses the plain operations directly.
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
    // The session may hold opened text while the socket itself has nothing to read, so it is asked
    // first.
    return tls_->wait_readable(*this, limit, wake);
}

Socket::Received Socket::receive(std::span<char> buffer) {
    if (!tls_) return receive_plain(buffer);
    // Zero bytes without `closed` means no full record has arrived yet, not the end.
    return tls_->receive(*this, buffer);
}

}  // namespace kestrova
