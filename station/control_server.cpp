/*
 * Runs a small HTTP control point on the loopback address that reports status as JSON and turns
 * POST requests into commands for the interface. One listening thread accepts sockets and hands
 * each to a detached thread, which reads one request, answers it and closes. Parsing and deciding
 * work on plain text without touching a socket; a command leaves through a channel and status
 * arrives as snapshots through another. The threads share one reference-counted block with the
 * stop event, the token, the connection count and the latest snapshot, so a connection may outlive
 * the server handle.
 */
#include "station/control_server.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text_fill.h"
#include "base/thread_body.h"
#include "base/title.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "platform/wake_event.h"

namespace kestrova {
namespace {

using Clock = std::chrono::steady_clock;

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of UTF-8
// text pass through unchanged.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The result is a view into the caller's text, valid only as long as that text is.
std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

ControlResponse error(int code, const char* message) {
    return {code, nlohmann::json{{"error", message}}.dump()};
}

// Constant time, so the answer's timing tells nothing about the token.
bool token_matches(std::string_view given, std::string_view token) {
    // An empty configured token matches nothing, so without a token every command is answered with
    // 401. The equal lengths also keep the loop below inside both texts.
    if (token.empty() || given.size() != token.size()) return false;
    // Gathers the differing bits of all bytes instead of leaving at the first mismatch; volatile
    // keeps the compiler from cutting the loop short.
    volatile unsigned char differ = 0;
    for (size_t i = 0; i < token.size(); ++i) {
        differ = differ | static_cast<unsigned char>(given[i] ^ token[i]);
    }
    return differ == 0;
}

// Only names of this machine: a web page that rebinds its own host name to
// 127.0.0.1 still sends that name, and is refused.
bool local_host(std::string_view host) {
    // A request without a Host header passes, since HTTP/1.0 does not require one.
    if (host.empty()) return true;
    std::string_view name = host;
    // An IPv6 address has colons of its own, so the brackets mark its end: "[::1]:8000" gives
    // "[::1]", while "localhost:8000" is cut at its first colon. The port is not compared.
    if (name.front() == '[') {
        size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        name = name.substr(0, close + 1);
    } else if (size_t colon = name.find(':'); colon != std::string_view::npos) {
        name = name.substr(0, colon);
    }
    std::string n = lower(name);
    return n == "127.0.0.1" || n == "localhost" || n == "[::1]";
}

// Keys are always present: a missing uptime or title becomes null rather than being left out, so
// clients can rely on the shape.
std::string status_json(const ControlSnapshot& s) {
    nlohmann::json j;
    j["state"] = s.state;
    j["status_text"] = s.status_text;
    j["uptime_seconds"] = s.uptime_seconds ? nlohmann::json(*s.uptime_seconds) : nullptr;
    j["attempt"] = s.attempt;
    j["output_left_db"] = s.output_left_db;
    j["output_right_db"] = s.output_right_db;
    j["title"] = s.title ? nlohmann::json(*s.title) : nullptr;
    j["title_sent"] = s.title_sent;
    j["dead_air"] = s.dead_air;
    j["all_servers_on_air"] = s.all_servers_on_air;
    j["outputs"] = nlohmann::json::array();
    for (const ControlSnapshot::Output& o : s.outputs) {
        j["outputs"].push_back({
            {"name", o.name},
            {"state", o.state},
            {"reason", o.reason},
            {"uptime_seconds", o.uptime_seconds ? nlohmann::json(*o.uptime_seconds) : nullptr},
            {"bytes_sent", o.bytes_sent},
            {"attempt", o.attempt},
        });
    }
    // Compact output on one line. The replace handler puts U+FFFD in place of invalid UTF-8; the
    // default handler would throw on it, and titles or reasons may come from elsewhere.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A code used in a new answer needs its case here, or it goes out with the phrase meant for 503.
const char* reason_phrase(int code) {
    switch (code) {
        case 200:
            return "OK";
        case 202:
            return "Accepted";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        default:
            return "Service Unavailable";
    }
}

std::string http_response(const ControlResponse& r) {
    // HTTP asks a 401 answer to name the scheme the client should use; for other codes this stays
    // empty and adds no line.
    std::string extra = r.code == 401 ? "WWW-Authenticate: Bearer\r\n" : "";
    return fill_text(
        "HTTP/1.0 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Cache-Control: no-store\r\n{}Connection: close\r\n\r\n{}",
        r.code, reason_phrase(r.code), r.body.size(), extra, r.body);
}

// The head's header lines, after the request line; nothing when one is malformed.
struct Head {
    std::string method, target, version;
    std::string host, authorization;
    // Stays empty when the header is absent, which callers treat as a body of zero bytes.
    std::optional<size_t> content_length;
    bool bad_length = false;
};

// Takes the head without its closing blank line. The fields are copied into strings, so the result
// does not depend on the receive buffer.
std::optional<Head> parse_head(std::string_view head) {
    Head h;
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces are accepted: "GET /status HTTP/1.0" splits at 3 and 11 into method,
    // target and version, and a third space makes the line malformed.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    h.method = line.substr(0, sp1);
    h.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    h.version = line.substr(sp2 + 1);
    if (h.method.empty() || h.target.empty() || h.version.rfind("HTTP/1.", 0) != 0) {
        return std::nullopt;
    }
    std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
    while (!rest.empty()) {
        size_t end = rest.find("\r\n");
        std::string_view field = rest.substr(0, end);
        rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
        if (field.empty()) continue;
        size_t colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        // Header names are case-insensitive in HTTP, so they are compared in lower case; unknown
        // ones are ignored.
        std::string name = lower(field.substr(0, colon));
        std::string_view value = trim_spaces(field.substr(colon + 1));
        if (name == "host") {
            h.host = value;
        } else if (name == "authorization") {
            h.authorization = value;
        } else if (name == "content-length") {
            size_t n = 0;
            // At most nine digits, so an accepted value is 999999999 or less and fits any 32-bit
            // size_t. For longer or non-digit text n is meaningless, and bad_length keeps callers
            // from using it.
            bool digits = !value.empty() && value.size() <= 9;
            for (char c : value) {
                if (c < '0' || c > '9') digits = false;
                n = n * 10 + static_cast<size_t>(c - '0');
            }
            // A repeated header is accepted only with the same number, since two different lengths
            // would leave the end of the body ambiguous.
            if (!digits || (h.content_length && *h.content_length != n)) h.bad_length = true;
            h.content_length = n;
        }
    }
    return h;
}

}  // namespace

// Tells the reader when to stop: nothing means more bytes are needed. "POST /title HTTP/1.0" with
// "Content-Length: 4" has a head of 43 bytes including the blank line, so the request is complete
// at 47.
std::optional<size_t> control_request_length(std::string_view received) {
    size_t head_end = received.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return std::nullopt;
    head_end += 4;
    auto head = parse_head(received.substr(0, head_end - 4));
    // A malformed head or length counts as no body, so the request is complete at once and
    // answer_control_request can refuse it with 400 instead of the reader waiting for bytes.
    size_t body = head && head->content_length && !head->bad_length ? *head->content_length : 0;
    if (received.size() < head_end + body) return std::nullopt;
    return head_end + body;
}

// Decides the answer without sending anything: the command is only filled in for the caller to
// pass on. Checks run in a fixed order: form, host, target, method, token, then title. /status
// returns before the token check, so the token applies to the three commands.
ControlResponse answer_control_request(std::string_view request, std::string_view token,
                                       const ControlSnapshot& snapshot,
                                       std::optional<ControlCommand>& command) {
    // Clears whatever the caller had there, so a refused request never carries a command.
    command.reset();
    size_t head_end = request.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return error(400, "petición mal formada");
    auto head = parse_head(request.substr(0, head_end));
    if (!head || head->bad_length) return error(400, "petición mal formada");
    if (!local_host(head->host)) return error(403, "solo desde este equipo");
    std::string_view body = request.substr(head_end + 4);

    if (head->target == "/status") {
        if (head->method != "GET") return error(405, "método no permitido");
        return {200, status_json(snapshot)};
    }
    if (head->target != "/start" && head->target != "/stop" && head->target != "/title") {
        return error(404, "no encontrado");
    }
    if (head->method != "POST") return error(405, "método no permitido");
    constexpr std::string_view kBearer = "Bearer ";
    std::string_view auth = head->authorization;
    // The scheme name may be in any case, the token may not. The size check comes first so that a
    // header with the scheme alone is refused.
    if (auth.size() <= kBearer.size() || lower(auth.substr(0, kBearer.size())) != "bearer " ||
        !token_matches(trim_spaces(auth.substr(kBearer.size())), token)) {
        return error(401, "token incorrecto");
    }
    if (head->target == "/start") {
        command = ControlStart{};
    } else if (head->target == "/stop") {
        command = ControlStop{};
    } else {
        // Size and encoding are checked on the raw body before cleaning; a title with nothing left
        // after cleaning is refused too.
        if (body.size() > kTitleMaxBytes || !is_valid_utf8(body)) {
            return error(400, "título no válido");
        }
        std::string title = clean_title(body);
        if (title.empty()) return error(400, "título vacío");
        command = ControlTitle{std::move(title)};
    }
    // 202 rather than 200: the command has been accepted but not yet carried out.
    return {202, R"({"accepted":true})"};
}

// Owned jointly by the handle, the listening thread and each connection thread through shared_ptr,
// so the last one to finish frees it.
struct ControlServer::Shared {
    Shared(std::string token, Receiver<ControlSnapshot> snapshots)
        : token(std::move(token)), snapshots(std::move(snapshots)) {}

    WakeEvent stop;  // set by the handle: the listener and every wait end
    const std::string token;
    // Connections being served now; serve_aside raises it and each way out of there or of its
    // thread must lower it once.
    std::atomic<int> connections{0};

    std::mutex snapshot_mutex;
    Receiver<ControlSnapshot> snapshots;  // guarded by snapshot_mutex
    ControlSnapshot latest;               // guarded by snapshot_mutex

    // The newest snapshot the interface sent.
    ControlSnapshot newest_snapshot() {
        // Connection threads call this at the same time, so both draining the channel and copying
        // the result happen under the lock. With nothing new waiting, the previous snapshot is
        // returned again.
        std::lock_guard lock(snapshot_mutex);
        while (snapshots.try_receive(latest) == ReceiveStatus::ok) {
        }
        return latest;
    }
};

namespace {

using Shared = ControlServer::Shared;

constexpr auto kAcceptSlice = std::chrono::seconds(1);
constexpr auto kAnswerLimit = std::chrono::seconds(2);

// Reads one request within the deadline and size limit; the response when
// the request itself already decides it. Nothing when the server stops.
std::optional<std::variant<std::string, ControlResponse>> read_request(Shared& shared,
                                                                       Socket& client) {
    std::string received;
    char buffer[2048];
    // One deadline for the whole request, set before the first read, so a client sending a byte at
    // a time gains no extra time.
    const auto deadline = Clock::now() + kControlRequestDeadline;
    for (;;) {
        if (auto length = control_request_length(received)) {
            if (*length > kControlRequestMaxBytes) break;
            // Bytes after the request's end are dropped; one connection carries one request.
            return received.substr(0, *length);
        }
        // Bounds the memory for a request that never completes; received can pass the limit by one
        // buffer at most before this stops it.
        if (received.size() > kControlRequestMaxBytes) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const WaitStatus waited =
            left.count() > 0 ? client.wait_readable(left, &shared.stop) : WaitStatus::timeout;
        if (waited == WaitStatus::woken) return std::nullopt;
        if (waited != WaitStatus::ready) return error(408, "petición incompleta");
        Socket::Received got = client.receive(buffer);
        // A complete request would have returned at the top of the loop, so closing here means it
        // was cut short.
        if (got.closed) return error(400, "petición mal formada");
        received.append(buffer, got.bytes);
    }
    return error(413, "petición demasiado grande");
}

void serve(Shared& shared, Sender<ControlCommand>& commands, Socket& client) {
    auto read = read_request(shared, client);
    if (!read) return;
    ControlResponse response;
    if (auto* decided = std::get_if<ControlResponse>(&*read)) {
        response = std::move(*decided);
    } else {
        std::optional<ControlCommand> command;
        response = answer_control_request(std::get<std::string>(*read), shared.token,
                                          shared.newest_snapshot(), command);
        // The command is queued before the answer is sent, so a client never reads 202 for a
        // command the channel refused.
        if (command && commands.try_send(std::move(*command)) != SendStatus::ok) {
            response = error(503, "la interfaz no responde");
        }
    }
    std::string text = http_response(response);
    client.send(text, kAnswerLimit, &shared.stop);
    // Take what the client still sends (for a short while only), so
    // closing does not reset the connection before it has read the answer.
    char sink[512];
    // A client silent for 200 ms ends the drain; one that keeps sending is dropped once 500 ms
    // have passed.
    const auto drain_until = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < drain_until && client.wait_readable(std::chrono::milliseconds(200),
                                                              &shared.stop) == WaitStatus::ready) {
        if (client.receive(sink).closed) break;
    }
}

// Each connection on a thread of its own, so an idle one holds up no other.
void serve_aside(const std::shared_ptr<Shared>& shared, const Sender<ControlCommand>& commands,
                 Socket client) {
    // fetch_add returns the count before this connection, so the value just below the limit is
    // still admitted and the limit itself is refused. Counting first leaves no gap between check
    // and increase.
    if (shared->connections.fetch_add(1) >= kControlConnectionsMax) {
        shared->connections.fetch_sub(1);
        const std::string busy = http_response(error(503, "demasiadas conexiones"));
        // This runs on the listening thread, hence the short limit: a slow client here would hold
        // up new connections.
        client.send(busy, std::chrono::milliseconds(100), &shared->stop);
        return;
    }
    try {
        // The thread gets its own sender and owns the socket; shared is captured by value because
        // the thread is detached and may outlast the server handle.
        std::thread([shared, commands = Sender<ControlCommand>(commands),
                     client = std::move(client)]() mutable {
            // Out of memory while serving: this connection closes.
            run_thread_body("control-client", [&] { serve(*shared, commands, client); });
            shared->connections.fetch_sub(1);
        }).detach();
    } catch (const std::exception&) {
        shared->connections.fetch_sub(1);  // no thread: the connection closes unanswered
    }
}

void listen_for_connections(std::shared_ptr<Shared> shared, Socket listener,
                            Sender<ControlCommand> commands) {
    // Out of memory: the control point closes.
    run_thread_body("control", [&] {
        // An accept that yields no client, as when its slice runs out, just leads back to the stop
        // check.
        while (!shared->stop.is_set()) {
            if (std::optional<Socket> client = listener.accept(kAcceptSlice, &shared->stop)) {
                serve_aside(shared, commands, std::move(*client));
            }
        }
    });
}

}  // namespace

std::variant<std::unique_ptr<ControlServer>, std::string> ControlServer::start(
    uint16_t port, std::string token, Receiver<ControlSnapshot> snapshots,
    Sender<ControlCommand> commands) {
    auto listening = Socket::listen_loopback(port);
    if (auto* failure = std::get_if<NetError>(&listening)) return failure->text;
    Socket listener = std::move(std::get<Socket>(listening));
    // Read before the listener moves into the thread, after which this function no longer owns it.
    const uint16_t bound = listener.local_port();
    try {
        auto shared = std::make_shared<Shared>(std::move(token), std::move(snapshots));
        std::unique_ptr<ControlServer> server(new ControlServer(shared, bound));
        // Started last, with the server already built: if the thread cannot be created, the
        // destructor finds nothing to join and the error text is returned.
        server->listening_ =
            std::thread(listen_for_connections, shared, std::move(listener), std::move(commands));
        return server;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

// Waits for the listening thread only. Connection threads see the same stop event in their waits
// and finish on their own, keeping the shared block alive until then.
ControlServer::~ControlServer() {
    shared_->stop.set();
    // Quick: the listening thread only ever waits on the listener, which the
    // stop wakes; its return closes the listening socket.
    if (listening_.joinable()) listening_.join();
}

}  // namespace kestrova
