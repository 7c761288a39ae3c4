// The local control point over real HTTP on 127.0.0.1: status, the three
// verbs, and what a wrong token, an oversized, malformed or stalled request
// get.
#include "station/control_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/http_exchange.h"
#include "support/wait_until.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// The fixture starts its server with this token. The wrong-token case below differs from it in the
// last character alone, so a comparison that stops early would let that case through.
constexpr const char* kToken = "5f1c0e9a7b2d4c6e8a0b1c2d3e4f5a6b";

using test::http_exchange;

int code_of(const std::string& answer) {
    return test::http_code(answer);
}

// The blank line that ends the head is four bytes, hence the 4. An answer without one gives an
// empty string, which the JSON parser rejects by throwing, so callers check the status code first.
std::string body_of(const std::string& answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// An empty auth leaves the Authorization line out altogether, which is how the no-token case is
// made. Content-Length counts bytes, not characters: the two-byte body "\xC3\x28" is announced as
// 2, and an accented title gets its full UTF-8 length.
std::string post(const std::string& path, const std::string& auth, const std::string& body = "") {
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!auth.empty()) head += "Authorization: " + auth + "\r\n";
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each test gets a fresh fixture, so its own server and channels. The test holds the opposite ends
// to the server's: it sends snapshots and receives commands, standing in for the interface.
class ControlPoint : public ::testing::Test {
  protected:
    void SetUp() override {
        auto snapshots = make_channel<ControlSnapshot>(1);
        auto commands = make_channel<ControlCommand>(10);
        snapshot_tx_ = snapshots.first;
        command_rx_ = commands.second;
        // Port 0 lets the system pick a free port, so tests must ask port() for the real one.
        auto started = ControlServer::start(0, kToken, snapshots.second, commands.first);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ControlServer>>(started));
        server_ = std::move(std::get<std::unique_ptr<ControlServer>>(started));
    }
    uint16_t port() const { return server_->port(); }
    // Takes at most one command from the channel and does not retry, so the server must have
    // queued the command before its 202 goes out. Any status but ok, a closed channel included,
    // reads as no command.
    std::optional<ControlCommand> command() {
        ControlCommand c;
        if (command_rx_->try_receive(c) != ReceiveStatus::ok) return std::nullopt;
        return c;
    }

    std::optional<Sender<ControlSnapshot>> snapshot_tx_;
    std::optional<Receiver<ControlCommand>> command_rx_;
    // Declared last, so it is destroyed first, while the channel ends above still exist.
    std::unique_ptr<ControlServer> server_;
};

TEST_F(ControlPoint, StatusReportsTheLatestSnapshot) {
    ControlSnapshot s;
    s.state = "ON AIR";
    s.status_text = "Conexión exitosa, en vivo.";
    s.uptime_seconds = 12.5;
    s.attempt = 2;
    // -12 and 12.5 are exact in binary, so they survive the way through float and JSON text and
    // can be compared with plain equality.
    s.output_left_db = -12.0f;
    s.title = "Artista – Canción";
    // Sent before the request: the server takes the latest snapshot before it answers.
    s.title_sent = true;
    ASSERT_EQ(snapshot_tx_->try_send(s), SendStatus::ok);

    std::string answer = http_exchange(port(), "GET /status HTTP/1.0\r\n\r\n");
    ASSERT_EQ(code_of(answer), 200) << answer;
    auto j = nlohmann::json::parse(body_of(answer));
    EXPECT_EQ(j["state"], "ON AIR");
    EXPECT_EQ(j["status_text"], "Conexión exitosa, en vivo.");
    EXPECT_EQ(j["uptime_seconds"], 12.5);
    EXPECT_EQ(j["attempt"], 2);
    EXPECT_EQ(j["output_left_db"], -12.0);
    EXPECT_EQ(j["title"], "Artista – Canción");
    EXPECT_EQ(j["title_sent"], true);
    // Never set above: this checks that the default is reported too.
    EXPECT_EQ(j["dead_air"], false);
    // Status is answered without a token, so it must not give the token away.
    EXPECT_EQ(answer.find(kToken), std::string::npos);
    EXPECT_EQ(command(), std::nullopt);
}

TEST_F(ControlPoint, VerbsWithTheTokenReachTheInterface) {
    const std::string bearer = std::string("Bearer ") + kToken;
    EXPECT_EQ(code_of(http_exchange(port(), post("/start", bearer))), 202);
    EXPECT_TRUE(std::holds_alternative<ControlStart>(command().value()));
    EXPECT_EQ(code_of(http_exchange(port(), post("/stop", bearer))), 202);
    EXPECT_TRUE(std::holds_alternative<ControlStop>(command().value()));
    // Spaces and the line end around the title are trimmed; those inside it stay.
    EXPECT_EQ(code_of(http_exchange(port(), post("/title", bearer, "  Artista – Canción\r\n"))),
              202);
    EXPECT_EQ(std::get<ControlTitle>(command().value()).text, "Artista – Canción");
}

TEST_F(ControlPoint, RefusesWhatItMustNotDo) {
    const std::string bearer = std::string("Bearer ") + kToken;
    struct Case {
        const char* name;
        std::string request;
        int code;
    };
    // Some cases also fix the order of the checks: "bad length" and "oversized body" carry no
    // token, yet expect 400 and 413 rather than 401. The oversized body announces 100000 bytes and
    // sends 9000, so the refusal cannot wait for the rest. The stalled request lacks the blank
    // line that ends a head, so only the server's own time limit can bring its 408.
    const Case cases[] = {
        {"no token", post("/start", ""), 401},
        {"wrong token", post("/stop", "Bearer 5f1c0e9a7b2d4c6e8a0b1c2d3e4f5a6c"), 401},
        {"token prefix", post("/stop", std::string("Bearer ") + std::string(kToken).substr(0, 8)),
         401},
        {"basic scheme", post("/stop", std::string("Basic ") + kToken), 401},
        {"verb by GET", "GET /start HTTP/1.0\r\n\r\n", 405},
        {"status by POST", post("/status", bearer), 405},
        {"unknown path", "GET /admin HTTP/1.0\r\n\r\n", 404},
        {"foreign host", "GET /status HTTP/1.1\r\nHost: evil.example:8730\r\n\r\n", 403},
        {"not HTTP", "HELLO\r\n\r\n", 400},
        {"header without colon", "GET /status HTTP/1.0\r\nBroken header\r\n\r\n", 400},
        {"bad length", "POST /title HTTP/1.0\r\nContent-Length: -1\r\n\r\n", 400},
        {"empty title", post("/title", bearer, " \n "), 400},
        {"title not UTF-8", post("/title", bearer, "\xC3\x28"), 400},
        {"oversized head", "GET /status HTTP/1.0\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
         413},
        {"oversized body",
         "POST /title HTTP/1.0\r\nContent-Length: 100000\r\n\r\n" + std::string(9000, 'a'), 413},
        {"stalled request", "GET /status HTTP/1.0\r\n", 408},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(code_of(http_exchange(port(), c.request)), c.code) << c.name;
    }
    // Nothing drained the channel during the loop, so one look covers every case.
    EXPECT_EQ(command(), std::nullopt);
    // Still serving after all of that.
    EXPECT_EQ(code_of(http_exchange(port(), "GET /status HTTP/1.0\r\n\r\n")), 200);
}

// Connections that send nothing hold up no one else: /status and the verbs
// answer beside them (one at a time, they took two seconds each).
TEST_F(ControlPoint, IdleConnectionsHoldNoOneElseUp) {
    ControlSnapshot s;
    s.state = "ON AIR";
    ASSERT_EQ(snapshot_tx_->try_send(s), SendStatus::ok);
    // Keeps all ten connections open until the test ends.
    std::vector<Socket> idle;
    for (int i = 0; i < 10; ++i) {
        auto connected = Socket::connect_any("127.0.0.1", std::to_string(port()), 2s);
        ASSERT_TRUE(std::holds_alternative<Socket>(connected)) << i;
        idle.push_back(std::move(std::get<Socket>(connected)));
    }
    // http_exchange gives up after 5 s: far more than an answer needs.
    const std::string answer = http_exchange(port(), "GET /status HTTP/1.0\r\n\r\n");
    ASSERT_EQ(code_of(answer), 200) << answer;
    EXPECT_EQ(nlohmann::json::parse(body_of(answer))["state"], "ON AIR");
    EXPECT_EQ(code_of(http_exchange(port(), post("/stop", std::string("Bearer ") + kToken))), 202);
    EXPECT_TRUE(std::holds_alternative<ControlStop>(command().value()));
}

// The listening socket is closed when the handle is gone: a new server (a new
// token) takes the same port at once, even with a client of the old one
// still connected.
TEST_F(ControlPoint, ANewServerTakesTheSamePortAtOnce) {
    // Copied because port() goes through server_, which is null after the reset.
    const uint16_t fixed = port();
    auto client = Socket::connect_any("127.0.0.1", std::to_string(fixed), 2s);
    ASSERT_TRUE(std::holds_alternative<Socket>(client));
    for (int round = 0; round < 3; ++round) {
        // The old server has to go before the new one starts, or its listening socket would still
        // hold the port.
        server_.reset();
        // These channels replace the fixture's for the new server. No snapshot is sent on them, so
        // the 200 below also shows that status answers before the first one.
        auto snapshots = make_channel<ControlSnapshot>(1);
        auto commands = make_channel<ControlCommand>(10);
        auto started = ControlServer::start(fixed, kToken, snapshots.second, commands.first);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ControlServer>>(started))
            << "round " << round << ": " << std::get<std::string>(started);
        server_ = std::move(std::get<std::unique_ptr<ControlServer>>(started));
        EXPECT_EQ(port(), fixed);
        EXPECT_EQ(code_of(http_exchange(fixed, "GET /status HTTP/1.0\r\n\r\n")), 200);
    }
}

TEST_F(ControlPoint, ListensOnLoopbackOnlyAndClosesWhenReleased) {
#ifdef __linux__
    char hex_port[8];
    // Four upper-case hex digits, zero-padded, as the kernel's table writes ports: 8730 becomes
    // 221A.
    std::snprintf(hex_port, sizeof hex_port, "%04X", port());
    std::ifstream tcp("/proc/net/tcp");
    std::string line, local;
    while (std::getline(tcp, line)) {
        // A listening row has an all-zero remote address and port, and state 0A; rows of mere
        // connections to this port do not match.
        if (line.find(std::string(":") + hex_port + " 00000000:0000 0A") != std::string::npos) {
            // The first colon follows the row number. Two further on starts the local address: 8
            // hex digits, a colon and 4 for the port make 13.
            local = line.substr(line.find(':') + 2, 13);
        }
    }
    EXPECT_EQ(local, std::string("0100007F:") + hex_port);
#endif

    const uint16_t was = port();
    server_.reset();
    // An empty answer counts as closed; the check repeats for up to 5 s.
    EXPECT_TRUE(test::wait_until(
        [&] { return http_exchange(was, "GET /status HTTP/1.0\r\n\r\n").empty(); }, 5s, 50ms))
        << "still answering on port " << was;
}

}  // namespace
}  // namespace kestrova
