// TLS sessions on Linux with OpenSSL. The session reads and writes memory
// buffers, and the socket's own plain operations carry them: every wait
// keeps the socket's limits and WakeEvent, and a send that stalls keeps the
// records it could not hand over for the next send.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "platform/socket.h"
#include "platform/tls_session.h"

namespace kestrova {

namespace {

using Clock = std::chrono::steady_clock;
using tls::left_until;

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

// Trusts the certificates of the operator's PEM file, read through the
// program's own file access (so the name may hold any letter); false when
// it cannot be read or holds none.
bool trust_file(SSL_CTX* context, const std::string& file) {
    std::optional<std::string> text = tls::read_certificate_file(file);
    if (!text) return false;
    BIO* in = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    if (in == nullptr) return false;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    int added = 0;
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
        if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
    }
    if (infos != nullptr) sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
    return added > 0;
}

// Sets the name or address the certificate must carry (and the name sent as
// SNI); false when no check could be set, which must never leave the
// certificate unchecked for its host.
bool check_host(SSL* ssl, const std::string& host) {
    if (host.empty()) return false;  // an empty name would clear the check
    if (tls::is_ip_address(host)) {
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    }
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
           SSL_set1_host(ssl, host.c_str()) == 1;
}

}  // namespace

struct Socket::Tls::State {
    ~State() {
        if (ssl != nullptr) SSL_free(ssl);  // frees both memory buffers
        if (context != nullptr) SSL_CTX_free(context);
    }

    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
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
    } else if (!trust_file(s.context, ca_file)) {
        return tls::unreadable_certificate(ca_file);
    }
    SSL_CTX_set_verify(s.context, SSL_VERIFY_PEER, nullptr);
    s.ssl = SSL_new(s.context);
    if (s.ssl == nullptr) return TlsError{TlsErrorKind::failed, last_ssl_error()};
    SSL_set_bio(s.ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    if (!check_host(s.ssl, host)) {
        ERR_clear_error();
        return tls::uncheckable_host(host);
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
        if (flush(socket, left_until(deadline), nullptr) != SocketSendStatus::ok) {
            return greeting.without_answer(true);
        }
        if (error == SSL_ERROR_NONE) return std::nullopt;
        std::string flight;
        if (auto failed = read_flight(socket, greeting, left_until(deadline), flight)) {
            return failed;
        }
        BIO_write(SSL_get_rbio(s.ssl), flight.data(), static_cast<int>(flight.size()));
    }
}

std::size_t Socket::Tls::seal(std::span<const char> data) {
    std::size_t written = 0;
    if (SSL_write_ex(state_->ssl, data.data(), std::min<std::size_t>(data.size(), 16 * 1024),
                     &written) != 1) {
        ERR_clear_error();
        return 0;
    }
    return written;
}

void Socket::Tls::take_written() {
    BIO* out = SSL_get_wbio(state_->ssl);
    char* bytes = nullptr;
    long size = BIO_get_mem_data(out, &bytes);
    if (size > 0) pending_.append(bytes, static_cast<std::size_t>(size));
    (void)BIO_reset(out);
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
        flush(socket, std::chrono::milliseconds(0), nullptr);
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
