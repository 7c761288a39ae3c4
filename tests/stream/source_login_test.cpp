// The source login's other protocols, Icecast PUT and Shoutcast v1, through
// the streaming worker: the exact bytes each sends, the statuses each answer
// gives (a scripted fake server plays the answers of newer servers and of
// legacy ones), and a real Icecast server taking both (Linux only).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "stream/stream_worker.h"
#include "support/build_paths.h"
#include "support/fake_server.h"
#ifndef _WIN32
#include "support/icecast_server.h"
#include "support/icecast_status.h"
#endif
#include "support/stream_helpers.h"
#include "support/wait_until.h"
#include "support/worker_run.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::AfterAnswer;
using test::AnswerPiece;
using test::FakeServer;
using test::ToneSource;
using test::WorkerRun;

// The port to give a Shoutcast v1 job so that it logs in at `server`'s.
std::string port_before(const FakeServer& server) {
    return std::to_string(std::stoi(server.port_text()) - 1);
}

StationConfig radio_nandu() {
    StationConfig station;
    station.name = "Radio Ñandú";
    station.description = "En vivo";
    station.genre = "Folk";
    station.url = "https://radio.example/";
    station.is_public = true;
    return station;
}

TEST(OtherLogins, SendTheirRequestsByteForByteAndNeverLogThePassword) {
    struct Case {
        SourceProtocol protocol;
        std::vector<AnswerPiece> script;
        const char* status;
        std::string request;    // with "{port}" for the server's port
        std::string following;  // what follows the request before any audio
    };
    const Case cases[] = {
        {SourceProtocol::icecast_put,
         {{0ms, "HTTP/1.1 404 Not Found\r\n\r\n"}},
         "Error: Mountpoint no encontrado (404)",
         "PUT /live HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
         "Authorization: Basic c291cmNlOnF1aWxsZm94OTA3\r\nContent-Type: audio/mpeg\r\n"
         "Expect: 100-continue\r\n"
         "ice-name: Radio \xD1"
         "and\xFA\r\nice-description: En vivo\r\nice-genre: Folk\r\n"
         "ice-url: https://radio.example/\r\nice-public: 1\r\n"
         "ice-audio-info: ice-samplerate=48000;ice-bitrate=128;ice-channels=2\r\n\r\n",
         ""},
        // Headers in Latin-1 for an MP3 stream, as the station headers.
        {SourceProtocol::shoutcast_v1,
         {{0ms, "OK2\r\nicy-caps:11\r\n\r\n"}},
         "Connected",
         "quillfox907\r\n",
         "icy-name:Radio \xD1"
         "and\xFA\r\nicy-genre:Folk\r\nicy-url:https://radio.example/\r\n"
         "icy-pub:1\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n"},
    };
    for (const Case& c : cases) {
        const bool shoutcast = c.protocol == SourceProtocol::shoutcast_v1;
        FakeServer server(c.script, AfterAnswer::read);
        WorkerRun run;
        StreamJob job = run.job("127.0.0.1", shoutcast ? port_before(server) : server.port_text());
        job.protocol = c.protocol;
        job.station = radio_nandu();
        // No audio comes: after the login the server sees nothing more.
        ::testing::internal::CaptureStderr();
        run.start(std::move(job));
        ASSERT_TRUE(run.statuses->wait_for(c.status)) << run.statuses->joined();
        test::wait_until(
            [&] {
                auto received = server.received();
                return !received.empty() && received[0].size() >= c.following.size();
            },
            5s, 20ms);
        EXPECT_TRUE(run.stop_and_wait(3s));
        const std::string log = ::testing::internal::GetCapturedStderr();
        std::string request = c.request;
        if (size_t at = request.find("{port}"); at != std::string::npos) {
            request.replace(at, 6, server.port_text());
        }
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0], request);
        EXPECT_EQ(server.received()[0].substr(0, c.following.size()), c.following);
        EXPECT_EQ(log.find("quillfox907"), std::string::npos) << log;
        EXPECT_EQ(log.find("c291cmNlOnF1aWxsZm94OTA3"), std::string::npos) << log;
    }
}

struct AnswerCase {
    const char* name;
    SourceProtocol protocol;
    std::vector<AnswerPiece> script;
    AfterAnswer after;
    const char* status;  // what the worker reports after Connecting
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class LoginAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(LoginAnswer, GivesItsStatusAndAnAcceptedLoginStreams) {
    const AnswerCase& c = GetParam();
    FakeServer server(c.script, c.after);
    WorkerRun run;
    ToneSource tone(run.audio.first, 440.0, 48000, 2);
    StreamJob job =
        run.job("127.0.0.1", c.protocol == SourceProtocol::shoutcast_v1 ? port_before(server)
                                                                        : server.port_text());
    job.protocol = c.protocol;
#ifdef _WIN32
    job.ffmpeg_program = test::windows_ffmpeg;
#endif
    run.start(std::move(job));
    ASSERT_TRUE(run.statuses->wait_for("Connecting"));
    ASSERT_TRUE(run.statuses->wait_until([](const std::string&) { return true; }, 15s));
    EXPECT_EQ(run.statuses->seen().back(), c.status) << run.statuses->joined();
    if (c.status == std::string("Connected")) {
        // The encoder's stream follows the login on the same connection.
        EXPECT_TRUE(test::wait_until(
            [&] {
                auto received = server.received();
                return !received.empty() && received[0].size() >= 4000;
            },
            10s, 20ms));
    } else {
        EXPECT_TRUE(run.statuses->wait_for("Error: Reconectando en 5s... (intento #2)", 2s))
            << run.statuses->joined();
    }
    EXPECT_TRUE(run.stop_and_wait(3s)) << run.statuses->joined();
    // One login before the wait (a server that hung up without a word also
    // gets a connection that only tries a TLS handshake).
    EXPECT_EQ(test::login_requests(server), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Fake, LoginAnswer,
    ::testing::Values(
        // A newer Icecast: 100 Continue, then nothing until the source ends.
        AnswerCase{"PutContinueOnly",
                   SourceProtocol::icecast_put,
                   {{0ms, "HTTP/1.1 100 Continue\r\n\r\n"}},
                   AfterAnswer::read,
                   "Connected"},
        // Icecast 2.4: 100 Continue and 200 OK at once.
        AnswerCase{"PutContinueThenOk",
                   SourceProtocol::icecast_put,
                   {{0ms, "HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n"},
                    {0ms, "HTTP/1.0 200 OK\r\n\r\n"}},
                   AfterAnswer::read,
                   "Connected"},
        // A server that ignores the expectation gets the stream after a moment.
        AnswerCase{"PutSilent", SourceProtocol::icecast_put, {}, AfterAnswer::read, "Connected"},
        AnswerCase{"PutMountInUse",
                   SourceProtocol::icecast_put,
                   {{0ms, "HTTP/1.1 409 Conflict\r\nContent-Length: 0\r\n\r\n"}},
                   AfterAnswer::close,
                   "Error: Mountpoint en uso (409 Conflict)"},
        AnswerCase{"PutUnauthorized",
                   SourceProtocol::icecast_put,
                   {{0ms, "HTTP/1.1 401 Unauthorized\r\n\r\n"}},
                   AfterAnswer::close,
                   "Error: Credenciales incorrectas (401 Unauthorized)"},
        // An answer begun within the short wait is read to its end.
        AnswerCase{"PutSlowRefusal",
                   SourceProtocol::icecast_put,
                   {{0ms, "HTTP/1.1 4"}, {1500ms, "09 Conflict\r\n\r\n"}},
                   AfterAnswer::close,
                   "Error: Mountpoint en uso (409 Conflict)"},
        AnswerCase{"PutClosesWithoutAnswer",
                   SourceProtocol::icecast_put,
                   {},
                   AfterAnswer::close,
                   "Error: Sin respuesta del servidor"},
        AnswerCase{"ShoutcastOk",
                   SourceProtocol::shoutcast_v1,
                   {{0ms, "OK2\r\nicy-caps:11\r\n\r\n"}},
                   AfterAnswer::read,
                   "Connected"},
        AnswerCase{"ShoutcastInvalidPassword",
                   SourceProtocol::shoutcast_v1,
                   {{0ms, "invalid password\r\n"}},
                   AfterAnswer::close,
                   "Error: Credenciales incorrectas"},
        // Icecast's way of refusing the password: it hangs up.
        AnswerCase{"ShoutcastHangsUp",
                   SourceProtocol::shoutcast_v1,
                   {},
                   AfterAnswer::close,
                   "Error: Credenciales incorrectas"},
        AnswerCase{"ShoutcastSilent",
                   SourceProtocol::shoutcast_v1,
                   {},
                   AfterAnswer::hold_unread,
                   "Error: Sin respuesta del servidor"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST(OtherLogins, ShoutcastPortWithoutANextOneEndsBeforeConnecting) {
    WorkerRun run;
    StreamJob job = run.job("127.0.0.1", "65535");
    job.protocol = SourceProtocol::shoutcast_v1;
    run.start(std::move(job));
    ASSERT_TRUE(run.statuses->wait_for_end(5s)) << run.statuses->joined();
    const std::vector<std::string> expected = {"Error: Puerto inválido para Shoutcast v1",
                                               "Disconnected"};
    EXPECT_EQ(run.statuses->seen(), expected);
}

#ifndef _WIN32
using test::IcecastServer;
using test::listed_source;

TEST(OtherLoginsOnIcecast, PutStreamsToAListenerAndIsRefusedAsSourceIs) {
    IcecastServer server;
    WorkerRun on_air;
    ToneSource tone(on_air.audio.first, 1000.0, 48000, 2);
    StreamJob job = on_air.job("127.0.0.1", server.port_text());
    job.protocol = SourceProtocol::icecast_put;
    on_air.start(std::move(job));
    ASSERT_TRUE(on_air.statuses->wait_for("Connected")) << on_air.statuses->joined();
    std::string pcm = test::decode_mono(server.port(), "/live", "1.5");
    EXPECT_NEAR(test::tone_frequency(pcm, 48000, 9600), 1000.0, 10.0);

    struct Case {
        const char* password;
        const char* status;
    };
    const Case refusals[] = {
        {"not-the-password", "Error: Credenciales incorrectas (401 Unauthorized)"},
        // Icecast 2.4 says 403 for a mount in use (newer ones say 409).
        {"quillfox907", "Error: Acceso denegado (403 Forbidden)"},
    };
    for (const Case& c : refusals) {
        WorkerRun refused;
        StreamJob second = refused.job("127.0.0.1", server.port_text());
        second.protocol = SourceProtocol::icecast_put;
        second.password = c.password;
        refused.start(std::move(second));
        EXPECT_TRUE(refused.statuses->wait_for(c.status)) << refused.statuses->joined();
        EXPECT_TRUE(refused.stop_and_wait(3s));
    }
    EXPECT_TRUE(on_air.stop_and_wait(3s));
}

TEST(OtherLoginsOnIcecast, ShoutcastV1PlaysOnTheServersMountWithStationAndTitle) {
    IcecastServer server(0, "/live");
    const auto title_file = server.dir() / "title.txt";
    std::ofstream(title_file) << "Canción de prueba\n";
    WorkerRun on_air;
    ToneSource tone(on_air.audio.first, 1000.0, 48000, 2);
    StreamJob job = on_air.job("127.0.0.1", server.port_text());
    job.protocol = SourceProtocol::shoutcast_v1;
    job.server_type = ServerType::Shoutcast;
    job.mountpoint = "/ignored";  // the server names the mount
    job.station = radio_nandu();
    job.metadata_file_path = title_file.string();
    on_air.start(std::move(job));
    ASSERT_TRUE(on_air.statuses->wait_for("Connected")) << on_air.statuses->joined();

    std::string pcm = test::decode_mono(server.port(), "/live", "1.5");
    EXPECT_NEAR(test::tone_frequency(pcm, 48000, 9600), 1000.0, 10.0);
    EXPECT_TRUE(test::wait_until(
        [&] {
            nlohmann::json source = listed_source(server, "/live");
            return source.is_object() && source.value("title", "") == "Canción de prueba";
        },
        8s, 100ms))
        << listed_source(server, "/live").dump();
    nlohmann::json source = listed_source(server, "/live");
    ASSERT_TRUE(source.is_object());
    EXPECT_EQ(source.value("server_name", ""), "Radio Ñandú");
    EXPECT_EQ(source.value("genre", ""), "Folk");
    EXPECT_EQ(source.value("server_url", ""), "https://radio.example/");

    WorkerRun refused;
    StreamJob wrong = refused.job("127.0.0.1", server.port_text());
    wrong.protocol = SourceProtocol::shoutcast_v1;
    wrong.password = "not-the-password";
    refused.start(std::move(wrong));
    EXPECT_TRUE(refused.statuses->wait_for("Error: Credenciales incorrectas"))
        << refused.statuses->joined();
    EXPECT_TRUE(refused.stop_and_wait(3s));
    EXPECT_TRUE(on_air.stop_and_wait(3s));
}
#endif

}  // namespace
}  // namespace kestrova
