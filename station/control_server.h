// The local control point for scripts and studio automation: a small HTTP
// server on 127.0.0.1 with GET /status and the token-protected verbs
// POST /start, POST /stop and POST /title.
//
// Threads: the server shares nothing with the interface but two bounded
// channels: the interface puts a snapshot of its state in every frame (the
// newest replacing one not yet taken) and try-receives the commands; neither
// side ever waits on the other. A listening thread hands each connection to
// a short-lived thread of its own (at most kControlConnectionsMax at once),
// which serves one request within a short deadline and a size limit, so an
// idle or slow client holds only its own connection, never another client
// and never the interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"

namespace kestrova {

// What GET /status reports; built by the interface.
struct ControlSnapshot {
    std::string state = "STANDBY";         // the status display's word
    std::string status_text;               // the status line
    std::optional<double> uptime_seconds;  // while connected
    uint32_t attempt = 0;                  // of the current transmission; 0 when none
    float output_left_db = -60.0f;
    float output_right_db = -60.0f;
    std::optional<std::string> title;
    bool title_sent = false;  // whether `title` went out to the server
    bool dead_air = false;
    // Every server but the main one, then the recording (see OutputReport).
    struct Output {
        std::string name;
        std::string state;  // "connecting", "on_air" or "failed"
        std::string reason;
        std::optional<double> uptime_seconds;
        uint64_t bytes_sent = 0;
        uint32_t attempt = 0;
    };
    std::vector<Output> outputs;
    bool all_servers_on_air = false;  // the main one and every further one
};

struct ControlStart {};
struct ControlStop {};
struct ControlTitle {
    std::string text;
};
using ControlCommand = std::variant<ControlStart, ControlStop, ControlTitle>;

inline constexpr size_t kControlRequestMaxBytes = 8192;
inline constexpr auto kControlRequestDeadline = std::chrono::seconds(2);
// Connections served at once; more are answered 503 at once.
inline constexpr int kControlConnectionsMax = 32;

struct ControlResponse {
    int code = 200;
    std::string body;  // JSON
};

// One whole request (head and body) to its response, with a command for the
// interface when the request asks for one and is allowed.
ControlResponse answer_control_request(std::string_view request, std::string_view token,
                                       const ControlSnapshot& snapshot,
                                       std::optional<ControlCommand>& command);

// How much of `received` a whole request takes, once the head and the body
// its Content-Length announces are there; nothing while more is needed.
std::optional<size_t> control_request_length(std::string_view received);

// The running server. Destroying it closes the listening socket before it
// returns, so a new server can take the same port at once; connections
// still being served end within moments, on their own threads.
class ControlServer {
  public:
    // Binds 127.0.0.1:port and starts the thread; the error text when the
    // port cannot be had. The token is never logged.
    static std::variant<std::unique_ptr<ControlServer>, std::string> start(
        uint16_t port, std::string token, Receiver<ControlSnapshot> snapshots,
        Sender<ControlCommand> commands);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    uint16_t port() const { return port_; }

    struct Shared;  // what the server's threads and this handle share

  private:
    ControlServer(std::shared_ptr<Shared> shared, uint16_t port)
        : shared_(std::move(shared)), port_(port) {}
    std::shared_ptr<Shared> shared_;
    std::thread listening_;
    uint16_t port_;
};

}  // namespace kestrova
