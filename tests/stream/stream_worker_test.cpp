// The streaming worker's login, its failure texts, reconnection and stop,
// against a scripted fake server and a real Icecast server (Linux only: the
// Windows build's tests under Wine have the fake server alone).
#include "stream/stream_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "support/fake_server.h"
#ifndef _WIN32
#include "support/icecast_server.h"
#endif
#include "support/stream_helpers.h"
#include "support/test_thread.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::AnswerPiece;
using test::FakeServer;
using test::StatusRecorder;
using test::ToneSource;

// A worker on its own joinable thread, with the test holding the status
// receiver and the audio sender.
struct WorkerRun {
    std::pair<Sender<AudioBlock>, Receiver<AudioBlock>> audio = make_channel<AudioBlock>(200);
    StopFlag stop = make_stop_flag();
    std::optional<StatusRecorder> statuses;
    std::optional<test::TestThread> thread;  // last: stopped and joined first

    StreamJob job(const std::string& ip, const std::string& port) {
        auto status = make_channel<ConnectionStatus>(10);
        statuses.emplace(std::move(status.second));
        StreamJob j{.status_tx = std::move(status.first),
                    .audio_rx = audio.second,
                    .ip = ip,
                    .port = port,
                    .username = "source",
                    .password = "quillfox907",
                    .mountpoint = "/live",
                    .server_type = ServerType::Icecast,
                    .metadata_file_path = std::nullopt,
                    .stop_flag = stop,
                    .encoder_params = EncoderParams{},
                    .ffmpeg_program = {}};
        j.encoder_params.codec = AudioCodec::Mp3;
        return j;
    }
    void start(StreamJob j) {
        thread.emplace([j = std::move(j)]() mutable { run_stream_worker(std::move(j)); },
                       [stop = stop] { stop->store(true); });
    }
    // Sets the stop flag and reports whether the worker ended within `limit`.
    bool stop_and_wait(std::chrono::milliseconds limit) {
        stop->store(true);
        bool ended = statuses->wait_for_end(limit);
        thread.reset();
        return ended;
    }
};

TEST(SourceLogin, SendsTheRequestByteForByte) {
    struct Case {
        ServerType type;
        const char* username;
        const char* password;
        const char* mountpoint;
        AudioCodec codec;
        const char* request;
    };
    const Case cases[] = {
        {ServerType::Icecast, "source", "quillfox907", "live", AudioCodec::Mp3,
         "SOURCE /live HTTP/1.0\r\nAuthorization: Basic c291cmNlOnF1aWxsZm94OTA3\r\n"
         "Content-Type: audio/mpeg\r\n\r\n"},
        {ServerType::Shoutcast, "ignored", "quillfox907", "", AudioCodec::Opus,
         "SOURCE / HTTP/1.0\r\nAuthorization: Basic YWRtaW46cXVpbGxmb3g5MDc=\r\n"
         "Content-Type: application/ogg\r\n\r\n"},
        {ServerType::Icecast, "dj", "", "/radio.aac", AudioCodec::Aac,
         "SOURCE /radio.aac HTTP/1.0\r\nAuthorization: Basic ZGo6\r\n"
         "Content-Type: audio/aac\r\n\r\n"},
    };
    for (const Case& c : cases) {
        FakeServer server({{0ms, "HTTP/1.0 404 Not Found\r\n\r\n"}}, false);
        WorkerRun run;
        StreamJob job = run.job("127.0.0.1", server.port_text());
        job.server_type = c.type;
        job.username = c.username;
        job.password = c.password;
        job.mountpoint = c.mountpoint;
        job.encoder_params.codec = c.codec;
        run.start(std::move(job));
        ASSERT_TRUE(run.statuses->wait_for("Error: Mountpoint no encontrado (404)"));
        ASSERT_TRUE(run.stop_and_wait(2s));
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0], c.request);
    }
}

struct AnswerCase {
    const char* name;
    std::vector<AnswerPiece> script;
    bool hold_open;
    const char* status;  // what the worker reports after Connecting
};

class ServerAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ServerAnswer, GivesItsStatusThenRetriesUntilStopped) {
    const AnswerCase& c = GetParam();
    FakeServer server(c.script, c.hold_open);
    WorkerRun run;
    run.start(run.job("127.0.0.1", server.port_text()));
    ASSERT_TRUE(run.statuses->wait_for("Connecting"));
    ASSERT_TRUE(run.statuses->wait_until([](const std::string&) { return true; }, 10s));
    EXPECT_EQ(run.statuses->seen().back(), c.status) << run.statuses->joined();
    if (c.status != std::string("Connected")) {
        ASSERT_TRUE(run.statuses->wait_for("Error: Reconectando en 5s... (intento #2)", 2s))
            << run.statuses->joined();
    }
    auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(run.stop_and_wait(3s)) << run.statuses->joined();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
    EXPECT_EQ(run.statuses->seen().back(), "Disconnected");
    EXPECT_EQ(server.requests().size(), 1u);
}

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Fake, ServerAnswer,
    ::testing::Values(AnswerCase{"NotFound",
                                 {{0ms, "HTTP/1.0 404 Not Found\r\n\r\n"}},
                                 false,
                                 "Error: Mountpoint no encontrado (404)"},
                      AnswerCase{"Unauthorized",
                                 {{0ms, "HTTP/1.0 401 Authentication Required\r\n\r\n"}},
                                 false,
                                 "Error: Credenciales incorrectas (401 Unauthorized)"},
                      AnswerCase{"Garbage",
                                 {{0ms, "\x16\x03\x01\xff\xfe garbage\r\n"}},
                                 false,
                                 "Error: Servidor rechazó la conexión"},
                      AnswerCase{
                          "ClosesWithoutAnswer", {}, false, "Error: Sin respuesta del servidor"},
                      AnswerCase{"Silent", {}, true, "Error: Sin respuesta del servidor"},
                      // The status line arrives in pieces: reading once would see "HTTP/1.0 2".
                      AnswerCase{"SplitAnswer",
                                 {{0ms, "HTTP/1.0 2"}, {150ms, "00 O"}, {150ms, "K\r\n\r\n"}},
                                 true,
                                 "Connected"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST(SourceLogin, AddressFailuresGiveThePlatformText) {
    auto gai_text = [](const char* host, const char* port) {
        auto resolved = resolve_tcp(host, port);
        auto* error = std::get_if<NetError>(&resolved);
        return error ? error->text : std::string("resolved");
    };
    // The system's own text for a refused connection ("Connection refused" on
    // Linux; Windows words it its own way).
    auto refused_text = [](const std::string& port) {
        auto connected = Socket::connect_any("127.0.0.1", port, 2s);
        auto* error = std::get_if<NetError>(&connected);
        return error ? error->text : std::string("connected");
    };
    std::string closed_port;
    {
        FakeServer gone({}, false);
        closed_port = gone.port_text();
    }
    struct Case {
        std::string ip, port, status;
    };
    const Case cases[] = {
        {"nonexistent.invalid", "8000",
         "Error: DNS Error: " + gai_text("nonexistent.invalid", "8000")},
        {"127.0.0.1", "noport", "Error: DNS Error: " + gai_text("127.0.0.1", "noport")},
        {"127.0.0.1", closed_port, "Error: No se pudo conectar: " + refused_text(closed_port)},
    };
    for (const Case& c : cases) {
        WorkerRun run;
        run.start(run.job(c.ip, c.port));
        ASSERT_TRUE(run.statuses->wait_for("Connecting"));
        ASSERT_TRUE(run.statuses->wait_until([](const std::string&) { return true; }, 10s));
        EXPECT_EQ(run.statuses->seen().back(), c.status);
        EXPECT_TRUE(run.statuses->wait_for("Error: Reconectando en 5s... (intento #2)", 2s));
        EXPECT_TRUE(run.stop_and_wait(2s));
    }
}

#ifndef _WIN32
using test::IcecastServer;

TEST(SourceLogin, RealServerRefusesWrongPasswordAndBusyMount) {
    IcecastServer server;
    ToneSource tone(make_channel<AudioBlock>(1).first, 440.0, 48000, 2);

    WorkerRun wrong;
    StreamJob job = wrong.job("127.0.0.1", server.port_text());
    job.password = "not-the-password";
    wrong.start(std::move(job));
    EXPECT_TRUE(wrong.statuses->wait_for("Error: Credenciales incorrectas (401 Unauthorized)"))
        << wrong.statuses->joined();

    WorkerRun first;
    ToneSource feed(first.audio.first, 440.0, 48000, 2);
    first.start(first.job("127.0.0.1", server.port_text()));
    ASSERT_TRUE(first.statuses->wait_for("Connected")) << first.statuses->joined();
    WorkerRun second;
    second.start(second.job("127.0.0.1", server.port_text()));
    EXPECT_TRUE(second.statuses->wait_for("Error: Acceso denegado (403 Forbidden)"))
        << second.statuses->joined();
}

TEST(Encoder, MissingProgramEndsTheTransmissionAfterTheLogin) {
    IcecastServer server;
    WorkerRun run;
    StreamJob job = run.job("127.0.0.1", server.port_text());
    job.encoder_params.codec = AudioCodec::Opus;
    job.ffmpeg_program = "/nonexistent/ffmpeg";
    run.start(std::move(job));
    EXPECT_TRUE(run.statuses->wait_for_end(10s)) << run.statuses->joined();
    std::vector<std::string> expected = {"Connecting", "Connected",
                                         "Error: No se encontró FFmpeg (Opus)", "Disconnected"};
    EXPECT_EQ(run.statuses->seen(), expected);
}

TEST(Reconnect, ServerLostAndBackThenStopDuringTheWait) {
    IcecastServer server;
    WorkerRun run;
    ToneSource tone(run.audio.first, 440.0, 48000, 2);
    run.start(run.job("127.0.0.1", server.port_text()));
    ASSERT_TRUE(run.statuses->wait_for("Connected")) << run.statuses->joined();

    server.kill_server();
    ASSERT_TRUE(run.statuses->wait_for("Error: Reconectando en 5s... (intento #2)", 10s))
        << run.statuses->joined();
    server.start();
    ASSERT_TRUE(run.statuses->wait_for("Connected", 10s)) << run.statuses->joined();
    // Back on air: the server lists the mount once the stream's data flows.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server.get("/status-json.xsl").find("/live") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(server.get("/status-json.xsl").find("/live"), std::string::npos);

    server.kill_server();
    ASSERT_TRUE(run.statuses->wait_for("Error: Reconectando en 5s... (intento #3)", 10s))
        << run.statuses->joined();
    std::this_thread::sleep_for(500ms);
    auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(run.stop_and_wait(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1200ms);
    EXPECT_EQ(run.statuses->seen().back(), "Disconnected");
}

TEST(Stop, EndsAConnectedTransmissionEvenWithoutAudio) {
    IcecastServer server;
    WorkerRun run;  // nothing ever feeds the block channel
    run.start(run.job("127.0.0.1", server.port_text()));
    ASSERT_TRUE(run.statuses->wait_for("Connected")) << run.statuses->joined();
    std::this_thread::sleep_for(300ms);
    auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(run.stop_and_wait(3s)) << run.statuses->joined();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
    EXPECT_EQ(run.statuses->seen().back(), "Disconnected");
}

#endif

}  // namespace
}  // namespace kestrova
