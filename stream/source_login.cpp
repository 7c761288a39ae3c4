#include "stream/source_login.h"

#include <charconv>

#include "base/log.h"
#include "base/text_fill.h"
#include "platform/text.h"
#include "stream/metadata.h"

namespace kestrova {

namespace {

constexpr auto kAnswerLimit = std::chrono::seconds(5);
// How long a PUT waits for "100 Continue" before sending the stream anyway,
// as HTTP/1.1 clients do when a server does not answer the expectation.
constexpr auto kContinueWait = std::chrono::seconds(1);
// The login request is a few hundred bytes; a server that takes none of them
// for this long is as good as gone.
constexpr auto kSendLimit = std::chrono::seconds(5);
constexpr size_t kAnswerBytes = 512;
// The whole TLS handshake, certificate checks included.
constexpr auto kTlsLimit = std::chrono::seconds(5);

std::string first_line(std::string_view text) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

// The code of a status line, the second word: "200" in "HTTP/1.0 200 OK".
std::string_view status_code(std::string_view answer) {
    std::string_view line = answer.substr(0, answer.find('\n'));
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return {};
    std::string_view code = line.substr(space + 1);
    return code.substr(0, code.find_first_of(" \r"));
}

bool is_informational(std::string_view code) {
    return code.size() == 3 && code[0] == '1' && code.find_first_not_of("0123456789") == code.npos;
}

// Where what follows a header block begins, or npos while it is incomplete.
size_t after_header_block(std::string_view text) {
    size_t crlf = text.find("\r\n\r\n");
    size_t lf = text.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos)
        return std::string_view::npos;
    if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) {
        return crlf + 4;
    }
    return lf + 2;
}

LoginResult refused(std::string error) {
    std::string log = fill_text("[Stream] Error: {}\n", error);
    return {false, {}, std::move(error), std::move(log)};
}

LoginResult headers_not_sent() {
    return {false, {}, {}, "[Stream] Error enviando headers\n"};
}

LoginResult no_answer() {
    return {false, {}, "Sin respuesta del servidor", "[Stream] Sin respuesta del servidor\n"};
}

bool send_text(Socket& socket, const std::string& text) {
    return socket.send(text, kSendLimit).status == SocketSendStatus::ok;
}

// A TLS server reading a plain request answers with an alert record (or a
// handshake record): a type byte, the protocol's version (3.0 to 3.4) and a
// length no record can exceed (2^14 bytes plus 2048 of protection).
bool is_tls_record(std::string_view answer) {
    if (answer.size() < 5 || (answer[0] != 0x15 && answer[0] != 0x16) || answer[1] != 0x03 ||
        static_cast<unsigned char>(answer[2]) > 0x04) {
        return false;
    }
    const unsigned length =
        static_cast<unsigned char>(answer[3]) * 256u + static_cast<unsigned char>(answer[4]);
    return length <= (1u << 14) + 2048u;
}

// Logs the answer's first line and judges it; `accepted_as` names the
// acceptance in the log.
LoginResult judged(const std::string& answer, SourceVerdict (*judge)(std::string_view),
                   std::string accepted_as) {
    if (answer.empty()) return no_answer();
    if (is_tls_record(answer)) {
        log_line("[Stream] El servidor respondió con TLS\n");
        return refused("El servidor espera TLS en ese puerto");
    }
    std::string text = decode_utf8_lossy(answer);
    log_line(fill_text("[Stream] Respuesta servidor: {}\n", first_line(text)));
    SourceVerdict verdict = judge(text);
    if (!verdict.accepted) return refused(std::move(verdict.error));
    return {true, std::move(accepted_as), {}, {}};
}

LoginResult with_hang_up(LoginResult result, const Socket::Answer& answer) {
    result.hung_up = answer.text.empty() && answer.closed;
    return result;
}

LoginResult source_login(Socket& socket, const SourceLogin& login) {
    std::string request =
        fill_text("SOURCE {} HTTP/1.0\r\nAuthorization: Basic {}\r\nContent-Type: {}\r\n{}\r\n",
                  mount_in_request_line(login.mount), login.authorization, login.content_type,
                  login.station_headers);
    if (!send_text(socket, request)) return headers_not_sent();
    Socket::Answer answer;
    socket.read_answer_into(answer, kAnswerBytes, kAnswerLimit, source_answer_complete);
    return with_hang_up(judged(answer.text, judge_source_answer, "200 OK"), answer);
}

std::string host_header(const SourceLogin& login) {
    // An IPv6 address goes in brackets, or its colons would read as the port's.
    if (login.host.find(':') != std::string::npos) {
        return fill_text("[{}]:{}", login.host, login.port);
    }
    return fill_text("{}:{}", login.host, login.port);
}

LoginResult put_login(Socket& socket, const SourceLogin& login) {
    std::string request = fill_text(
        "PUT {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Basic {}\r\nContent-Type: {}\r\n"
        "Expect: 100-continue\r\n{}\r\n",
        mount_in_request_line(login.mount), host_header(login), login.authorization,
        login.content_type, login.station_headers);
    if (!send_text(socket, request)) return headers_not_sent();
    Socket::Answer answer;
    socket.read_answer_into(answer, kAnswerBytes, kContinueWait, put_answer_complete);
    if (answer.text.empty() && !answer.closed) {
        log_line(fill_text("[Stream] Sin respuesta en {} s: se envía el stream\n",
                           kContinueWait.count()));
        return {true, "sin 100 Continue", {}, {}};
    }
    // An answer has begun: the rest of it gets the usual time.
    if (!answer.closed && !put_answer_complete(answer.text)) {
        socket.read_answer_into(answer, kAnswerBytes, kAnswerLimit - kContinueWait,
                                put_answer_complete);
    }
    std::string line = first_line(answer.text);
    return with_hang_up(
        judged(answer.text, judge_put_answer, std::string(line.substr(line.find(' ') + 1))),
        answer);
}

LoginResult shoutcast_login(Socket& socket, const SourceLogin& login) {
    if (!send_text(socket, fill_text("{}\r\n", login.password))) return headers_not_sent();
    Socket::Answer answer;
    socket.read_answer_into(answer, kAnswerBytes, kAnswerLimit, source_answer_complete);
    // A server that hangs up on the password has refused it.
    if (answer.text.empty() && answer.closed) return refused("Credenciales incorrectas");
    LoginResult result = judged(answer.text, judge_shoutcast_answer, "OK2");
    if (!result.accepted) return result;
    // What may follow "OK2" ("icy-caps:" and an empty line) needs no answer.
    std::string headers =
        fill_text("{}content-type:{}\r\n\r\n", login.station_headers, login.content_type);
    if (!send_text(socket, headers)) return headers_not_sent();
    return result;
}

}  // namespace

std::string normalize_mount(std::string_view mountpoint) {
    if (!mountpoint.empty() && mountpoint.front() == '/') return std::string(mountpoint);
    return fill_text("/{}", mountpoint);
}

std::string source_credentials(ServerType type, std::string_view username,
                               std::string_view password) {
    if (type == ServerType::Shoutcast) return fill_text("admin:{}", password);
    return fill_text("{}:{}", username, password);
}

SourceVerdict judge_source_answer(std::string_view answer) {
    std::string_view code = status_code(answer);
    if (code == "200") return {true, {}};
    if (code == "401") return {false, "Credenciales incorrectas (401 Unauthorized)"};
    if (code == "403") return {false, "Acceso denegado (403 Forbidden)"};
    if (code == "404") return {false, "Mountpoint no encontrado (404)"};
    return {false, "Servidor rechazó la conexión"};
}

// The status line is what decides; reading stops once it is complete rather
// than trusting it to arrive in a single read.
bool source_answer_complete(std::string_view text_so_far) {
    return text_so_far.find('\n') != std::string_view::npos;
}

SourceVerdict judge_put_answer(std::string_view answer) {
    while (is_informational(status_code(answer))) {
        size_t next = after_header_block(answer);
        if (next == std::string_view::npos || next == answer.size()) return {true, {}};
        answer.remove_prefix(next);
    }
    if (status_code(answer) == "409") return {false, "Mountpoint en uso (409 Conflict)"};
    return judge_source_answer(answer);
}

bool put_answer_complete(std::string_view text_so_far) {
    if (!source_answer_complete(text_so_far)) return false;
    return !is_informational(status_code(text_so_far)) ||
           after_header_block(text_so_far) != std::string_view::npos;
}

SourceVerdict judge_shoutcast_answer(std::string_view answer) {
    std::string_view line = answer.substr(0, answer.find('\n'));
    line = line.substr(0, line.find_last_not_of(" \t\r") + 1);
    if (line == "OK2") return {true, {}};
    return {false, "Credenciales incorrectas"};
}

std::string mount_in_request_line(std::string_view mount) {
    return percent_encode_only(mount,
                               [](unsigned char c) { return c == '%' || c == '?' || c == '#'; });
}

std::string mount_refusal(std::string_view mount) {
    for (char ch : mount) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F) {
            return "Mountpoint inválido: sin espacios ni caracteres de control";
        }
    }
    return {};
}

std::optional<std::string> source_port(SourceProtocol protocol, std::string_view port) {
    if (protocol != SourceProtocol::shoutcast_v1) return std::string(port);
    unsigned number = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || end != port.data() + port.size() || number == 0 ||
        number >= 65535) {
        return std::nullopt;
    }
    return std::to_string(number + 1);
}

bool sends_mount(SourceProtocol protocol) {
    return protocol != SourceProtocol::shoutcast_v1;
}

std::string tls_refusal(const TlsError& error) {
    switch (error.kind) {
        case TlsErrorKind::certificate:
            return fill_text("Certificado del servidor no válido: {}", error.text);
        case TlsErrorKind::not_tls:
            return "El servidor no habla TLS en ese puerto";
        case TlsErrorKind::failed:
            break;
    }
    return fill_text("Error TLS: {}", error.text);
}

bool port_speaks_tls(const std::string& host, const std::string& port) {
    auto connected = Socket::connect_any(host, port, kTlsLimit);
    if (!std::holds_alternative<Socket>(connected)) return false;
    // Any TLS answer will do: the system's store refuses the server's
    // certificate, or the handshake goes through, before anything is sent.
    std::optional<TlsError> error = std::get<Socket>(connected).start_tls(host, {}, kTlsLimit);
    return !error || error->kind != TlsErrorKind::not_tls;
}

std::string secure_connection(Socket& socket, const std::string& host, const TlsSettings& tls) {
    if (!tls.on) return {};
    std::optional<TlsError> error = socket.start_tls(host, tls.certificate_file, kTlsLimit);
    return error ? tls_refusal(*error) : std::string();
}

LoginResult log_in(Socket& socket, const SourceLogin& login) {
    switch (login.protocol) {
        case SourceProtocol::icecast_put:
            return put_login(socket, login);
        case SourceProtocol::shoutcast_v1:
            return shoutcast_login(socket, login);
        case SourceProtocol::icecast_source:
            break;
    }
    return source_login(socket, login);
}

}  // namespace kestrova
