// The source login: what the streaming worker says to the server on a fresh
// connection before the stream, and how it reads the server's answer. Three
// protocols:
//
// - Icecast SOURCE: "SOURCE /mount HTTP/1.0" with Basic authentication; the
//   stream follows a "200" answer.
// - Icecast PUT: "PUT /mount HTTP/1.1" with "Expect: 100-continue"; the stream
//   follows a "100 Continue" (after which a newer server says nothing more
//   until the end), a "200", or a short wait with no answer at all (after
//   which a refusal can only come as the server closing the connection).
// - Shoutcast v1: on the server's port plus one, the password alone on a
//   line; "OK2" accepts, then "icy-" header lines and an empty line precede
//   the stream. Any other answer, or the server hanging up (Icecast's way of
//   refusing a wrong password), is a refusal. There is no mount: the server
//   decides where the stream goes.
//
// Credentials never reach the log: only the answer's first line is logged.
//
// Thread: log_in runs on the streaming worker's thread; the rest are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/station.h"
#include "platform/socket.h"

namespace kestrova {

// The protocols are the settings' own (config/station.h).
using SourceProtocol = ServerProtocol;

// "/" prepended unless the mount already begins with it ("" gives "/").
std::string normalize_mount(std::string_view mountpoint);

// Icecast: "user:password"; Shoutcast: "admin:password".
std::string source_credentials(ServerType type, std::string_view username,
                               std::string_view password);

// The server's answer to the SOURCE login, judged on the status code of its
// status line ("HTTP/1.0 200 OK", "ICY 401 ..."); a "200" elsewhere (a
// Content-Length of 1200, a port in a header) decides nothing.
struct SourceVerdict {
    bool accepted = false;
    std::string error;  // the status text when refused
};
SourceVerdict judge_source_answer(std::string_view answer);

// Whether the answer read so far holds the whole status line, which is all
// the judgement needs (the answer may arrive in pieces).
bool source_answer_complete(std::string_view text_so_far);

// The answer to the PUT login: a "1xx" answer (with its header block) lets
// the stream begin, unless a final answer already follows it; a final answer
// is judged as the SOURCE login's, with 409 (mount in use) besides.
SourceVerdict judge_put_answer(std::string_view answer);

// Whether the PUT answer read so far decides: a final status line, or a
// "1xx" answer up to its empty line.
bool put_answer_complete(std::string_view text_so_far);

// The Shoutcast v1 answer line: "OK2" accepts; anything else is taken as a
// wrong password.
SourceVerdict judge_shoutcast_answer(std::string_view answer);

// The mount as the source login's request line carries it: "%", "?" and "#"
// percent-encoded, so the server reads them as part of the mount (as the
// title request, which encodes the whole mount, names it).
std::string mount_in_request_line(std::string_view mount);

// The status text refusing a mount that cannot go into a request line
// (spaces, control characters), or empty when the mount is fine.
std::string mount_refusal(std::string_view mount);

// The port the login connects to: the server's own, or for Shoutcast v1 the
// next one. Nothing when `port` is no number that has a next one.
std::optional<std::string> source_port(SourceProtocol protocol, std::string_view port);

// Whether the protocol names a mount (Shoutcast v1 has none).
bool sends_mount(SourceProtocol protocol);

// Whether the connection to the server goes over TLS, and the certificate
// file (PEM) the server's certificate must chain to; empty: the system's
// trust store.
struct TlsSettings {
    bool on = false;
    std::string certificate_file;
};

// Starts TLS on a connected socket when `tls` asks for it, checking the
// server's certificate for `host`. Empty when the connection is ready for
// the login; otherwise the status text, and the socket is closed: nothing
// was sent but the handshake.
std::string secure_connection(Socket& socket, const std::string& host, const TlsSettings& tls);

// Whether a server on `host`:`port` answers a TLS handshake: a new
// connection that sends nothing but the handshake, for a server that hung up
// on a plain login.
bool port_speaks_tls(const std::string& host, const std::string& port);

// The status text for a failed handshake.
std::string tls_refusal(const TlsError& error);

struct SourceLogin {
    SourceProtocol protocol = SourceProtocol::icecast_source;
    std::string host;           // the server's address, as entered
    std::string port;           // the server's port, as entered
    std::string mount;          // begins with "/"
    std::string authorization;  // Base64 of source_credentials (Icecast)
    std::string password;       // Shoutcast v1 sends it as it is
    std::string content_type;
    // The station information headers in the protocol's form (see
    // station_headers.h); empty for none.
    std::string station_headers;
};

struct LoginResult {
    bool accepted = false;
    std::string accepted_as;  // for the log: "200 OK", "100 Continue", "OK2"
    std::string error;        // the status text when refused; empty for none
    std::string log;          // the log line when refused
    bool hung_up = false;     // the server closed without a word
};

// Logs in on a connected socket, logging the answer's first line; on
// acceptance the stream may follow at once.
LoginResult log_in(Socket& socket, const SourceLogin& login);

}  // namespace kestrova
