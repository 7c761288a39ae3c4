// The streaming worker's login, its failure texts, reconnection and stop,
// against a scripted fake server and a real Icecast server (Linux only: the
// Windows build's tests under Wine have the fake server alone).
#include "stream/stream_worker.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "stream/encoder_run.h"
#include "support/fake_server.h"
#ifndef _WIN32
#include "support/icecast_server.h"
#endif
#include "support/stream_helpers.h"
#include "support/test_thread.h"
#include "support/wait_until.h"
#include "support/worker_run.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::AfterAnswer;
using test::AnswerPiece;
using test::FakeServer;
using test::StatusRecorder;
using test::ToneSource;
using test::WorkerRun;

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
    // A server that took the source reads what follows, as a real one does:
    // one that does not is a stalled server, which STOP gives the grace.
    const bool takes_source = c.status == std::string("Connected");
    FakeServer server(c.script, takes_source  ? AfterAnswer::read
                                : c.hold_open ? AfterAnswer::hold_unread
                                              : AfterAnswer::close);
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
    // One login before the wait (a server that hung up without a word also
    // gets a connection that only tries a TLS handshake).
    EXPECT_EQ(test::login_requests(server), 1u);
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
                      // A refusal whose headers happen to hold "200" is still a refusal.
                      AnswerCase{"RefusalWith200InHeaders",
                                 {{0ms,
                                   "HTTP/1.0 403 Forbidden\r\nContent-Length: 1200\r\n"
                                   "Location: http://127.0.0.1:8200/\r\n\r\n"}},
                                 false,
                                 "Error: Acceso denegado (403 Forbidden)"},
                      AnswerCase{
                          "ClosesWithoutAnswer", {}, false, "Error: Sin respuesta del servidor"},
                      AnswerCase{"Silent", {}, true, "Error: Sin respuesta del servidor"},
                      // The status line arrives in pieces: reading once would see "HTTP/1.0 2".
                      AnswerCase{"SplitAnswer",
                                 {{0ms, "HTTP/1.0 2"}, {150ms, "00 O"}, {150ms, "K\r\n\r\n"}},
                                 true,
                                 "Connected"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST(SourceLogin, MountThatWouldBreakTheRequestIsRefusedBeforeConnecting) {
    FakeServer server({{0ms, "HTTP/1.0 404 Not Found\r\n\r\n"}}, false);
    for (const char* mount : {"live now", "live\r\nX-Injected: 1", "/live\t"}) {
        WorkerRun run;
        StreamJob job = run.job("127.0.0.1", server.port_text());
        job.mountpoint = mount;
        run.start(std::move(job));
        ASSERT_TRUE(run.statuses->wait_for_end(5s)) << run.statuses->joined();
        const std::vector<std::string> expected = {
            "Error: Mountpoint inválido: sin espacios ni caracteres de control", "Disconnected"};
        EXPECT_EQ(run.statuses->seen(), expected) << mount;
    }
    EXPECT_TRUE(server.requests().empty());
}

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

// Gives the calling thread, and it alone, its own /etc/hosts: a mount
// namespace of its own with a file bound over the system's. Needs root;
// false when that is not allowed here.
bool private_hosts_file(const std::string& content) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    auto path =
        std::filesystem::temp_directory_path() / ("kestrova-hosts-" + std::to_string(::getpid()));
    std::ofstream(path) << content;
    bool bound = ::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    std::filesystem::remove(path);  // the bind mount keeps the file itself
    return bound;
}

TEST(SourceLogin, NameResolvingToIpv6FirstReachesAServerOnIpv4Only) {
    // As a stock desktop's "localhost": ::1 first, while the server listens
    // on 127.0.0.1 only.
    FakeServer server({{0ms, "HTTP/1.0 404 Not Found\r\n\r\n"}}, false);
    WorkerRun run;
    StreamJob job = run.job("kestrova-dual-stack", server.port_text());
    std::promise<bool> hosts_ready;
    std::future<bool> ready = hosts_ready.get_future();
    run.thread.emplace(
        [&hosts_ready, job = std::move(job)]() mutable {
            bool ok =
                private_hosts_file("::1 kestrova-dual-stack\n127.0.0.1 kestrova-dual-stack\n");
            hosts_ready.set_value(ok);
            if (ok) run_stream_worker(std::move(job));
        },
        [stop = run.stop] { stop->store(true); });
    if (!ready.get()) GTEST_SKIP() << "no private mount namespace here (needs root)";
    ASSERT_TRUE(run.statuses->wait_for("Connecting"));
    ASSERT_TRUE(run.statuses->wait_until([](const std::string&) { return true; }, 10s));
    EXPECT_EQ(run.statuses->seen().back(), "Error: Mountpoint no encontrado (404)");
    EXPECT_TRUE(run.stop_and_wait(2s));
    EXPECT_EQ(server.requests().size(), 1u);
}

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

std::vector<int16_t> samples_of(const std::string& pcm) {
    std::vector<int16_t> out(pcm.size() / 2);
    std::memcpy(out.data(), pcm.data(), out.size() * 2);
    return out;
}

TEST(Audio, BlocksQueuedBeforeStartAreNotSent) {
    FakeServer server({{0ms, "HTTP/1.0 200 OK\r\n\r\n"}}, test::AfterAnswer::read);
    WorkerRun run;
    // Two seconds captured while idle, long before START.
    while (run.audio.first.try_send(AudioBlock(960, 0.9f)) == SendStatus::ok) {
    }
    const std::string encoder = test::script_encoder("pass", "exec cat");
    StreamJob job = run.job("127.0.0.1", server.port_text());
    job.ffmpeg_program = encoder;
    run.start(std::move(job));
    ASSERT_TRUE(run.statuses->wait_for("Connected")) << run.statuses->joined();
    const size_t fresh_blocks = 20;
    for (size_t i = 0; i < fresh_blocks; ++i) run.audio.first.send(AudioBlock(960, -0.5f));

    test::wait_until(
        [&] {
            auto received = server.received();
            return !received.empty() && received[0].size() >= fresh_blocks * 960 * 2;
        },
        5s, 20ms);
    ASSERT_EQ(server.received().size(), 1u);
    std::vector<int16_t> sent = samples_of(server.received()[0]);
    EXPECT_EQ(sent.size(), fresh_blocks * 960);
    size_t stale = 0;
    for (int16_t v : sent) stale += std::abs(v + 16383) > 2;
    EXPECT_EQ(stale, 0u) << "of " << sent.size() << " samples, first " << sent.at(0);
    std::filesystem::remove(encoder);
}

TEST(Encoder, DeathWhileConnectedReconnectsWithANewChild) {
    FakeServer server({{0ms, "HTTP/1.0 200 OK\r\n\r\n"}}, test::AfterAnswer::read);
    WorkerRun run;
    ToneSource tone(run.audio.first, 440.0, 48000, 2);
    // Encodes a little, then exits as a crashing encoder would.
    const std::string encoder = test::script_encoder("dies", "head -c 20000; exit 1");
    StreamJob job = run.job("127.0.0.1", server.port_text());
    job.ffmpeg_program = encoder;
    run.start(std::move(job));
    ASSERT_TRUE(run.statuses->wait_for("Error: Reconectando en 5s... (intento #2)", 10s))
        << run.statuses->joined();
    ASSERT_TRUE(run.statuses->wait_for("Connected", 10s)) << run.statuses->joined();
    const std::vector<std::string> expected = {"Connecting",
                                               "Connected",
                                               "Error: El codificador se detuvo inesperadamente",
                                               "Error: Reconectando en 5s... (intento #2)",
                                               "Connecting",
                                               "Connected"};
    EXPECT_EQ(run.statuses->seen(), expected);
    EXPECT_TRUE(run.stop_and_wait(3s));
    EXPECT_EQ(server.requests().size(), 2u);
    std::filesystem::remove(encoder);
}

TEST(Encoder, OneThatCannotRunEndsTheTransmissionWithItsLastError) {
    FakeServer server({{0ms, "HTTP/1.0 200 OK\r\n\r\n"}}, test::AfterAnswer::read);
    WorkerRun run;
    ToneSource tone(run.audio.first, 440.0, 48000, 2);
    // As an encoder given an option it does not know.
    const std::string encoder = test::script_encoder(
        "refuses",
        "echo \"Unrecognized option 'bogus'.\" >&2\n"
        "echo 'Error splitting the argument list: Option not found' >&2\nexit 1");
    StreamJob job = run.job("127.0.0.1", server.port_text());
    job.ffmpeg_program = encoder;
    run.start(std::move(job));
    EXPECT_TRUE(run.statuses->wait_for_end(30s)) << run.statuses->joined();
    const std::string died = "Error: El codificador se detuvo inesperadamente";
    const std::vector<std::string> expected = {
        "Connecting",
        "Connected",
        died,
        "Error: Reconectando en 5s... (intento #2)",
        "Connecting",
        "Connected",
        died,
        "Error: Reconectando en 5s... (intento #3)",
        "Connecting",
        "Connected",
        "Error: El codificador falla al arrancar: Error splitting the argument list: Option not "
        "found",
        "Disconnected"};
    EXPECT_EQ(run.statuses->seen(), expected);
    EXPECT_EQ(server.requests().size(), 3u);
    std::filesystem::remove(encoder);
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

TEST(Encoder, EveryThreadOfATransmissionEndsWhenItEndsByItself) {
    FakeServer server({{0ms, "HTTP/1.0 200 OK\r\n\r\n"}}, test::AfterAnswer::read);
    WorkerRun run;
    StreamJob job = run.job("127.0.0.1", server.port_text());
    job.ffmpeg_program = "/nonexistent/ffmpeg";
    job.metadata_file_path =
        (std::filesystem::temp_directory_path() / "kestrova-no-titles.txt").string();
    const size_t before = test::process_counts().threads;
    run.start(std::move(job));
    ASSERT_TRUE(run.statuses->wait_for_end(10s)) << run.statuses->joined();
    EXPECT_EQ(run.statuses->seen().back(), "Disconnected");
    // Nobody pressed STOP: the stop flag stays clear, and still nothing of
    // the transmission (the worker's own thread included) is left.
    ASSERT_TRUE(run.thread->wait_for(5s));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    size_t threads = test::process_counts().threads;
    while (threads != before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        threads = test::process_counts().threads;
    }
    EXPECT_EQ(threads, before);
    EXPECT_FALSE(run.stop->load());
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
    EXPECT_TRUE(test::wait_until(
        [&] { return server.get("/status-json.xsl").find("/live") != std::string::npos; }, 5s,
        50ms))
        << server.get("/status-json.xsl");

    server.kill_server();
    ASSERT_TRUE(run.statuses->wait_for("Error: Reconectando en 5s... (intento #3)", 10s))
        << run.statuses->joined();
    std::this_thread::sleep_for(500ms);
    auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(run.stop_and_wait(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1200ms);
    EXPECT_EQ(run.statuses->seen().back(), "Disconnected");
}

TEST(Reconnect, ServerThatStopsReadingOrClosesCountsAsALostConnection) {
    struct Case {
        const char* name;
        test::AfterAnswer after;
        bool audio;  // whether audio flows (a closing server is noticed without it)
    };
    const Case cases[] = {
        {"stops reading", test::AfterAnswer::hold_unread, true},
        {"closes while idle", test::AfterAnswer::read, false},
    };
    const std::string encoder = test::script_encoder("pass", "exec cat");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server({{0ms, "HTTP/1.0 200 OK\r\n\r\n"}}, c.after);
        WorkerRun run;
        std::optional<ToneSource> tone;
        if (c.audio) tone.emplace(run.audio.first, 440.0, 48000, 2);
        StreamJob job = run.job("127.0.0.1", server.port_text());
        job.ffmpeg_program = encoder;
        run.start(std::move(job));
        ASSERT_TRUE(run.statuses->wait_for("Connected")) << run.statuses->joined();
        const auto lost = std::chrono::steady_clock::now();
        if (!c.audio) {
            std::this_thread::sleep_for(300ms);
            server.close_connections();
        }
        ASSERT_TRUE(run.statuses->wait_for("Error: Reconectando en 5s... (intento #2)", 20s))
            << run.statuses->joined();
        std::printf("%s: lost to Reconectando in %lld ms\n", c.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - lost)
                                               .count()));
        EXPECT_TRUE(run.stop_and_wait(3s));
    }
    std::filesystem::remove(encoder);
}

// A server that stops reading goes on acknowledging what its system buffers
// for it, minutes of a stream; its window tells much sooner, also when the
// encoder writes pieces smaller than the step in which the window is stated
// (the system's own buffer, which can grow to many megabytes, gives a large
// step). One that reads, however slow the stream, is never taken for a
// stopped one.
TEST(Reconnect, ServerThatStopsReadingIsSeenByItsWindow) {
    struct Case {
        const char* name;
        test::AfterAnswer buffer;
        const char* encoder;
    };
    const Case cases[] = {
        // About 32 kbit/s, in the pieces of an Ogg stream's pages.
        {"megabytes of buffer, Ogg pages", test::AfterAnswer::read,
         "while :; do head -c 4000 /dev/zero; sleep 1; done"},
        // About 120 kbit/s, in the pieces of a few MP3 frames.
        {"the system's own buffer, small pieces", test::AfterAnswer::read_own_buffer,
         "while :; do head -c 600 /dev/zero; sleep 0.04; done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string encoder = test::script_encoder("slow", c.encoder);
        FakeServer server({{0ms, "HTTP/1.0 200 OK\r\n\r\n"}}, c.buffer);
        WorkerRun run;
        StreamJob job = run.job("127.0.0.1", server.port_text());
        job.ffmpeg_program = encoder;
        run.start(std::move(job));
        ASSERT_TRUE(run.statuses->wait_for("Connected")) << run.statuses->joined();
        EXPECT_FALSE(
            run.statuses->wait_until([](const std::string&) { return true; }, kStallLimit + 4s))
            << run.statuses->joined();

        server.stop_reading();
        EXPECT_TRUE(run.statuses->wait_for("Error: Reconectando en 5s... (intento #2)", 30s))
            << run.statuses->joined();
        EXPECT_TRUE(run.stop_and_wait(3s)) << run.statuses->joined();
        std::filesystem::remove(encoder);
    }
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
