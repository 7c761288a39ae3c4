// TLS sessions on Linux with OpenSSL. The session reads and writes memory
// buffers, and the socket's own plain operations carry them: every wait
// keeps the socket's limits and WakeEvent, and a send that stalls keeps the
// records it could not hand over for the next send.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <string>

#include "platform/socket.h"
#include "platform/tls_session.h"

namespace kestrova {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

std::string last_ssl_error() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "handshake failed";
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    // "error:0A000086:SSL routines::certificate verify failed": the reason is the last part.
    std::string whole(text.data());
    auto colon = whole.rfind(':');
    return colon == std::string::npos ? whole : whole.substr(colon + 1);
}

}  // namespace

struct Socket::Tls::State {
    ~State() {
        if (ssl != nullptr) SSL_free(ssl);  // frees both memory buffers
        if (context != nullptr) SSL_CTX_free(context);
    }

    // Hands the sealed records to the socket; what it does not take waits
    // for the next flush.
    SocketSendStatus flush(Socket& socket, std::chrono::milliseconds stall_limit,
                           const WakeEvent* wake) {
        BIO* out = SSL_get_wbio(ssl);
        char* bytes = nullptr;
        long size = BIO_get_mem_data(out, &bytes);
        if (size > 0) pending.append(bytes, static_cast<std::size_t>(size));
        (void)BIO_reset(out);
        if (pending.empty()) return SocketSendStatus::ok;
        SendResult sent = socket.send_plain(pending, stall_limit, wake);
        pending.erase(0, sent.sent);
        return sent.status;
    }

    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    std::string pending;  // sealed records the socket has not taken yet
    bool closed = false;
};

Socket::Tls::Tls() : state_(std::make_unique<State>()) {}
Socket::Tls::~Tls() = default;

std::optional<TlsError> Socket::Tls::handshake(Socket& socket, const std::string& host,
                                               const std::string& ca_file,
                                               std::chrono::milliseconds limit) {
    State& s = *state_;
    s.context = SSL_CTX_new(TLS_client_method());
    if (s.context == nullptr) return TlsError{TlsErrorKind::failed, last_ssl_error()};
    SSL_CTX_set_min_proto_version(s.context, TLS1_2_VERSION);
    if (ca_file.empty()) {
        SSL_CTX_set_default_verify_paths(s.context);
    } else if (SSL_CTX_load_verify_locations(s.context, ca_file.c_str(), nullptr) != 1) {
        ERR_clear_error();
        return tls::unreadable_certificate(ca_file);
    }
    SSL_CTX_set_verify(s.context, SSL_VERIFY_PEER, nullptr);
    s.ssl = SSL_new(s.context);
    if (s.ssl == nullptr) return TlsError{TlsErrorKind::failed, last_ssl_error()};
    SSL_set_bio(s.ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    if (tls::is_ip_address(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl), host.c_str());
    } else {
        SSL_set_tlsext_host_name(s.ssl, host.c_str());
        SSL_set1_host(s.ssl, host.c_str());
    }

    const auto deadline = Clock::now() + limit;
    tls::Greeting greeting;
    for (;;) {
        int rc = SSL_connect(s.ssl);
        int error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, rc);
        if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ) {
            long verified = SSL_get_verify_result(s.ssl);
            if (verified != X509_V_OK) {
                ERR_clear_error();
                return TlsError{TlsErrorKind::certificate, X509_verify_cert_error_string(verified)};
            }
            return TlsError{TlsErrorKind::failed, last_ssl_error()};
        }
        if (s.flush(socket, left_until(deadline), nullptr) != SocketSendStatus::ok) {
            return greeting.without_answer(true);
        }
        if (error == SSL_ERROR_NONE) return std::nullopt;
        // The server's next flight.
        if (socket.wait_readable_plain(left_until(deadline), nullptr) != WaitStatus::ready) {
            return greeting.without_answer(false);
        }
        std::array<char, 16 * 1024> buffer;
        Received got = socket.receive_plain(buffer);
        if (got.closed) return greeting.without_answer(true);
        greeting.saw(std::string_view(buffer.data(), got.bytes));
        if (!greeting.looks_like_tls()) return greeting.not_tls();
        BIO_write(SSL_get_rbio(s.ssl), buffer.data(), static_cast<int>(got.bytes));
    }
}

SendResult Socket::Tls::send(Socket& socket, std::span<const char> data,
                             std::chrono::milliseconds stall_limit, const WakeEvent* wake) {
    State& s = *state_;
    SendResult result{SocketSendStatus::ok, 0};
    for (;;) {
        // Records from before go first, then each piece as it is sealed.
        result.status = s.flush(socket, stall_limit, wake);
        if (result.status != SocketSendStatus::ok || result.sent == data.size()) return result;
        std::size_t piece = std::min<std::size_t>(data.size() - result.sent, 16 * 1024);
        std::size_t written = 0;
        if (SSL_write_ex(s.ssl, data.data() + result.sent, piece, &written) != 1) {
            ERR_clear_error();
            return {SocketSendStatus::failed, result.sent};
        }
        result.sent += written;
    }
}

WaitStatus Socket::Tls::wait_readable(Socket& socket, std::chrono::milliseconds limit,
                                      const WakeEvent* wake) {
    State& s = *state_;
    if (s.closed || SSL_pending(s.ssl) > 0) return WaitStatus::ready;
    if (BIO_ctrl_pending(SSL_get_rbio(s.ssl)) > 0) {
        char byte;
        std::size_t peeked = 0;
        if (SSL_peek_ex(s.ssl, &byte, 1, &peeked) == 1) return WaitStatus::ready;
        ERR_clear_error();
    }
    return socket.wait_readable_plain(limit, wake);
}

Socket::Received Socket::Tls::receive(Socket& socket, std::span<char> buffer) {
    State& s = *state_;
    for (;;) {
        std::size_t got = 0;
        if (SSL_read_ex(s.ssl, buffer.data(), buffer.size(), &got) == 1) return {got, false};
        int error = SSL_get_error(s.ssl, 0);
        ERR_clear_error();
        // What the session has to say back (a key update, an alert).
        s.flush(socket, std::chrono::milliseconds(0), nullptr);
        if (error != SSL_ERROR_WANT_READ || s.closed) {
            s.closed = true;
            return {0, true};
        }
        std::array<char, 16 * 1024> raw;
        Received plain = socket.receive_plain(raw);
        if (plain.closed) s.closed = true;
        if (plain.bytes == 0 && !plain.closed) return {0, false};
        BIO_write(SSL_get_rbio(s.ssl), raw.data(), static_cast<int>(plain.bytes));
    }
}

}  // namespace kestrova
