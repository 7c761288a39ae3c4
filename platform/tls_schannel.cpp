// TLS sessions on Windows with the system's SChannel (SSPI). SChannel does
// the handshake and the records; the certificate is checked here, after the
// handshake and before anything else goes out: against the system's roots,
// or against the roots in the operator's PEM file, and for the host's name.
// The chain is built from the certificates the server sent (its
// intermediates) together with that file. As with OpenSSL on Linux, TLS
// below 1.2 is refused: SChannel is offered 1.2 only (its legacy credential
// form knows no 1.3), and the protocol agreed is checked after the handshake
// in case the system went its own way. A host no name check can be set for
// (an address with a zone id) is refused before the handshake.
#define SECURITY_WIN32
// The order matters: each needs the ones before.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>
// clang-format on

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "platform/tls_session.h"
#include "platform/windows_util.h"

namespace kestrova {

namespace {

using Clock = std::chrono::steady_clock;
using tls::left_until;
using windows::error_text;
using windows::widen;

std::string status_text(SECURITY_STATUS status) {
    return error_text(static_cast<DWORD>(status));
}

// The system's words for a certificate error; where it has none (Wine), the
// usual reasons named in short.
std::string certificate_text(DWORD code) {
    std::string text = error_text(code);
    if (text != "Error " + std::to_string(code)) return text;
    switch (static_cast<HRESULT>(code)) {
        case CERT_E_UNTRUSTEDROOT:
            return "untrusted root certificate";
        case CERT_E_CN_NO_MATCH:
            return "host name mismatch";
        case CERT_E_EXPIRED:
            return "certificate has expired";
        case TRUST_E_CERT_SIGNATURE:
            return "certificate signature failure";
        default:
            return text;
    }
}

constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

// The certificates of a PEM file, in a memory store; null when it cannot be
// read or holds none.
HCERTSTORE read_pem_store(const std::string& file) {
    const std::optional<std::string> read = tls::read_certificate_file(file);
    if (!read) return nullptr;
    const std::string& text = *read;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) return nullptr;
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----";
    int added = 0;
    for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
        std::size_t stop = text.find(end, at);
        if (stop == std::string::npos) break;
        stop += end.size();
        const std::string block = text.substr(at, stop - at);
        DWORD size = 0;
        if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                 CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
            std::vector<BYTE> der(size);
            if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                     CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                                     nullptr) &&
                CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                 CERT_STORE_ADD_ALWAYS, nullptr)) {
                ++added;
            }
        }
        at = stop;
    }
    if (added == 0) {
        CertCloseStore(store, 0);
        return nullptr;
    }
    return store;
}

// Whether the chain ends in a certificate of `roots`.
bool ends_in(PCCERT_CHAIN_CONTEXT chain, HCERTSTORE roots) {
    if (chain->cChain == 0) return false;
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    if (simple->cElement == 0) return false;
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
    if (found == nullptr) return false;
    CertFreeCertificateContext(found);
    return true;
}

// Checks the server's certificate; the reason when it does not hold.
std::optional<std::string> check_certificate(PCCERT_CONTEXT certificate, const std::string& host,
                                             const std::string& ca_file) {
    HCERTSTORE roots = nullptr;
    if (!ca_file.empty()) {
        roots = read_pem_store(ca_file);
        if (roots == nullptr) return tls::unreadable_certificate(ca_file).text;
    }
    // The server's intermediates lead from its certificate to a root of the
    // file: the chain is looked for in both.
    HCERTSTORE extra = certificate->hCertStore;
    if (roots != nullptr) {
        extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
        if (extra == nullptr || !CertAddStoreToCollection(extra, roots, 0, 0) ||
            !CertAddStoreToCollection(extra, certificate->hCertStore, 0, 0)) {
            std::string text = error_text(GetLastError());
            if (extra != nullptr) CertCloseStore(extra, 0);
            CertCloseStore(roots, 0);
            return text;
        }
    }
    auto close_stores = [&] {
        if (roots == nullptr) return;
        CertCloseStore(extra, 0);
        CertCloseStore(roots, 0);
    };
    CERT_CHAIN_PARA chain_para{};
    chain_para.cbSize = sizeof chain_para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, certificate, nullptr, extra, &chain_para, 0, nullptr,
                                 &chain)) {
        std::string text = error_text(GetLastError());
        close_stores();
        return text;
    }
    std::wstring name = widen(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para{};
    ssl_para.cbSize = sizeof ssl_para;
    ssl_para.dwAuthType = AUTHTYPE_SERVER;
    ssl_para.pwszServerName = name.data();
    // A root of the operator's file is trusted here though the system does not know it.
    if (roots != nullptr) ssl_para.fdwChecks = 0x00000100;  // SECURITY_FLAG_IGNORE_UNKNOWN_CA
    CERT_CHAIN_POLICY_PARA policy_para{};
    policy_para.cbSize = sizeof policy_para;
    policy_para.pvExtraPolicyPara = &ssl_para;
    CERT_CHAIN_POLICY_STATUS policy_status{};
    policy_status.cbSize = sizeof policy_status;
    std::optional<std::string> reason;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy_para,
                                          &policy_status)) {
        reason = error_text(GetLastError());
    } else if (policy_status.dwError != 0) {
        reason = certificate_text(policy_status.dwError);
    } else if (roots != nullptr && !ends_in(chain, roots)) {
        reason = certificate_text(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
    }
    CertFreeCertificateChain(chain);
    close_stores();
    return reason;
}

// Whether the name check can be set for `host`: a name, or an address the
// system reads as one (not one with a zone id, which no certificate names).
bool checkable_host(const std::string& host) {
    if (host.empty()) return false;
    if (!tls::is_ip_address(host)) return true;
    const std::wstring wide = widen(host);
    IN6_ADDR v6{};
    IN_ADDR v4{};
    return InetPtonW(AF_INET6, wide.c_str(), &v6) == 1 ||
           InetPtonW(AF_INET, wide.c_str(), &v4) == 1;
}

// The protocol SChannel agreed on, if it is TLS 1.2 or later.
bool modern_protocol(CtxtHandle& context) {
    SecPkgContext_ConnectionInfo info{};
    if (QueryContextAttributesW(&context, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) {
        return false;
    }
    return (info.dwProtocol & (SP_PROT_TLS1_2 | SP_PROT_TLS1_3)) != 0;
}

}  // namespace

struct Socket::Tls::State {
    ~State() {
        if (has_context) DeleteSecurityContext(&context);
        if (has_credentials) FreeCredentialsHandle(&credentials);
    }

    // Sends a token SChannel allocated, and frees it.
    SocketSendStatus send_token(Socket& socket, SecBuffer& token, std::chrono::milliseconds limit) {
        if (token.pvBuffer == nullptr) return SocketSendStatus::ok;
        SendResult sent = socket.send_plain(
            std::span(static_cast<const char*>(token.pvBuffer), token.cbBuffer), limit, nullptr);
        FreeContextBuffer(token.pvBuffer);
        token.pvBuffer = nullptr;
        return sent.status;
    }

    // One step of the handshake with what `cipher` holds; SEC_E_OK, a
    // status to go on with, or an error.
    SECURITY_STATUS step(Socket& socket, const std::wstring& name,
                         std::chrono::milliseconds limit) {
        SecBuffer in[2] = {{static_cast<unsigned long>(cipher.size()), SECBUFFER_TOKEN,
                            cipher.empty() ? nullptr : cipher.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
        SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out};
        ULONG attributes = 0;
        SECURITY_STATUS status = InitializeSecurityContextW(
            &credentials, has_context ? &context : nullptr,
            const_cast<SEC_WCHAR*>(name.empty() ? nullptr : name.c_str()), kContextFlags, 0, 0,
            has_context ? &in_desc : nullptr, 0, &context, &out_desc, &attributes, nullptr);
        has_context = true;
        if (status == SEC_E_INCOMPLETE_MESSAGE) return status;
        if (send_token(socket, out[0], limit) != SocketSendStatus::ok && status >= 0) {
            return SEC_E_INTERNAL_ERROR;
        }
        if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
            // What follows the handshake's records stays for the next step.
            if (in[1].BufferType == SECBUFFER_EXTRA) {
                cipher.erase(0, cipher.size() - in[1].cbBuffer);
            } else {
                cipher.clear();
            }
        }
        return status;
    }

    CredHandle credentials{};
    CtxtHandle context{};
    bool has_credentials = false;
    bool has_context = false;
    SecPkgContext_StreamSizes sizes{};
    std::string cipher;  // received records not opened yet
    std::string plain;   // opened text not taken yet
    bool closed = false;
};

Socket::Tls::Tls() : state_(std::make_unique<State>()) {}
Socket::Tls::~Tls() = default;

std::optional<TlsError> Socket::Tls::handshake(Socket& socket, const std::string& host,
                                               const std::string& ca_file,
                                               std::chrono::milliseconds limit) {
    State& s = *state_;
    if (!checkable_host(host)) return tls::uncheckable_host(host);
    SCHANNEL_CRED credentials{};
    credentials.dwVersion = SCHANNEL_CRED_VERSION;
    credentials.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    credentials.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    TimeStamp expiry;
    SECURITY_STATUS status = AcquireCredentialsHandleW(
        nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &credentials,
        nullptr, nullptr, &s.credentials, &expiry);
    if (status != SEC_E_OK) return TlsError{TlsErrorKind::failed, status_text(status)};
    s.has_credentials = true;

    // The name goes out as SNI; an address is checked against the certificate only.
    const std::wstring name = tls::is_ip_address(host) ? std::wstring() : widen(host);
    const auto deadline = Clock::now() + limit;
    tls::Greeting greeting;
    for (;;) {
        status = s.step(socket, name, left_until(deadline));
        if (status == SEC_E_OK) break;
        if (status != SEC_I_CONTINUE_NEEDED && status != SEC_E_INCOMPLETE_MESSAGE) {
            if (!greeting.looks_like_tls()) return greeting.not_tls();
            return TlsError{TlsErrorKind::failed, status_text(status)};
        }
        if (status == SEC_I_CONTINUE_NEEDED && s.cipher.size() > 0) continue;
        if (auto failed = read_flight(socket, greeting, left_until(deadline), s.cipher)) {
            return failed;
        }
    }

    if (!modern_protocol(s.context)) {
        return TlsError{TlsErrorKind::failed, "the server offers no TLS 1.2 or later"};
    }
    PCCERT_CONTEXT certificate = nullptr;
    status = QueryContextAttributesW(&s.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
    if (status != SEC_E_OK || certificate == nullptr) {
        return TlsError{TlsErrorKind::certificate, status_text(status)};
    }
    std::optional<std::string> refused = check_certificate(certificate, host, ca_file);
    CertFreeCertificateContext(certificate);
    if (refused) return TlsError{TlsErrorKind::certificate, *refused};
    status = QueryContextAttributesW(&s.context, SECPKG_ATTR_STREAM_SIZES, &s.sizes);
    if (status != SEC_E_OK) return TlsError{TlsErrorKind::failed, status_text(status)};
    return std::nullopt;
}

std::size_t Socket::Tls::seal(std::span<const char> data) {
    State& s = *state_;
    const std::size_t piece = std::min<std::size_t>(data.size(), s.sizes.cbMaximumMessage);
    std::string record(s.sizes.cbHeader + piece + s.sizes.cbTrailer, '\0');
    std::copy_n(data.data(), piece, record.data() + s.sizes.cbHeader);
    SecBuffer buffers[4] = {
        {s.sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
        {static_cast<unsigned long>(piece), SECBUFFER_DATA, record.data() + s.sizes.cbHeader},
        {s.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + s.sizes.cbHeader + piece},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    if (EncryptMessage(&s.context, 0, &desc, 0) != SEC_E_OK) return 0;
    record.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    pending_ += record;
    return piece;
}

// SChannel hands every token over as it makes it.
void Socket::Tls::take_written() {}

WaitStatus Socket::Tls::wait_readable(Socket& socket, std::chrono::milliseconds limit,
                                      const WakeEvent* wake) {
    State& s = *state_;
    if (s.closed || !s.plain.empty()) return WaitStatus::ready;
    return socket.wait_readable_plain(limit, wake);
}

Socket::Received Socket::Tls::receive(Socket& socket, std::span<char> buffer) {
    State& s = *state_;
    for (;;) {
        if (!s.plain.empty()) {
            std::size_t n = std::min(buffer.size(), s.plain.size());
            std::copy_n(s.plain.data(), n, buffer.data());
            s.plain.erase(0, n);
            return {n, false};
        }
        if (s.closed) return {0, true};
        if (!s.cipher.empty()) {
            SecBuffer buffers[4] = {
                {static_cast<unsigned long>(s.cipher.size()), SECBUFFER_DATA, s.cipher.data()},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
            SECURITY_STATUS status = DecryptMessage(&s.context, &desc, 0, nullptr);
            if (status == SEC_E_OK || status == SEC_I_RENEGOTIATE) {
                std::string extra;
                for (const SecBuffer& b : buffers) {
                    if (b.BufferType == SECBUFFER_DATA) {
                        s.plain.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
                    } else if (b.BufferType == SECBUFFER_EXTRA) {
                        extra.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
                    }
                }
                s.cipher = std::move(extra);
                // A post-handshake message (a session ticket): SChannel takes
                // it through the handshake call.
                if (status == SEC_I_RENEGOTIATE) {
                    SECURITY_STATUS again = s.step(socket, std::wstring(), std::chrono::seconds(1));
                    if (again != SEC_E_OK && again != SEC_I_CONTINUE_NEEDED) s.closed = true;
                }
                continue;
            }
            if (status != SEC_E_INCOMPLETE_MESSAGE) {
                s.closed = true;  // the server's close_notify, or a broken record
                continue;
            }
        }
        std::array<char, 16 * 1024> raw;
        Received got = socket.receive_plain(raw);
        if (got.closed) s.closed = true;
        if (got.bytes == 0) {
            if (got.closed) continue;
            return {0, false};
        }
        s.cipher.append(raw.data(), got.bytes);
    }
}

}  // namespace kestrova
