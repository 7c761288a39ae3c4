// Station information on the source login: the header lines themselves, and a
// real Icecast server showing them on its status page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/transmission.h"
#include "stream/station_headers.h"
#include "support/icecast_server.h"
#include "support/stream_helpers.h"
#include "support/wait_until.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

TEST(StationHeaders, OnlySetValuesCleanedOfControlCharacters) {
    EncoderParams stereo;
    stereo.sample_rate = 44100;
    stereo.bitrate = 96;
    EncoderParams mono = stereo;
    mono.channels = 1;
    EncoderParams mp3 = stereo;
    mp3.codec = AudioCodec::Mp3;
    StationConfig accented;
    accented.name = "Radio Ñandú – 24h “en vivo”… ☆";
    accented.genre =
        "\xC3\x28"
        "Folk"
        "\xC2\x85";  // not UTF-8, then a C1 control
    StationConfig full;
    full.name = "Radio\r\nX-Injected: 1";
    full.description = "  Música\t en vivo ";
    full.genre = "\x01\x1F\x7F";  // nothing left: not sent
    full.url = "https://radio.example/ñ";
    full.is_public = true;

    struct Case {
        const StationConfig& station;
        const EncoderParams& params;
        const char* headers;
    };
    const StationConfig empty;
    const Case cases[] = {
        {empty, stereo,
         "ice-public: 0\r\n"
         "ice-audio-info: ice-samplerate=44100;ice-bitrate=96;ice-channels=2\r\n"},
        {full, mono,
         "ice-name: RadioX-Injected: 1\r\n"
         "ice-description: Música en vivo\r\n"
         "ice-url: https://radio.example/ñ\r\n"
         "ice-public: 1\r\n"
         "ice-audio-info: ice-samplerate=44100;ice-bitrate=96;ice-channels=1\r\n"},
        // Icecast reads these in Latin-1 on mounts that are not Ogg.
        {accented, mp3,
         "ice-name: Radio \xD1"
         "and\xFA - 24h \"en vivo\"... ?\r\n"
         "ice-genre: ?(Folk\r\n"
         "ice-public: 0\r\n"
         "ice-audio-info: ice-samplerate=44100;ice-bitrate=96;ice-channels=2\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(station_headers(c.station, c.params), c.headers);
}

struct StationApp : test::TransmissionOnlyState {
    StationConfig station;
};

TEST(StationHeaders, IcecastStatusPageShowsTheStation) {
    test::IcecastServer server;
    auto audio = make_channel<AudioBlock>(200);
    test::ToneSource tone(audio.first, 440.0, 48000, 2);
    // An Ogg mount and one that is not: the accents arrive intact on both.
    for (AudioCodec codec : {AudioCodec::Opus, AudioCodec::Mp3}) {
        StationApp app;
        app.selected_codec = codec;
        app.server.ip = "127.0.0.1";
        app.server.port = server.port_text();
        app.server.mountpoint = "/station";
        app.audio_rx = audio.second;
        app.station.name = "Radio Ñandú";
        app.station.description = "Música en vivo";
        app.station.genre = "Folk";
        app.station.url = "https://radio.example/";

        start_transmission(app);
        test::StatusRecorder statuses(std::move(*app.status_rx));
        ASSERT_TRUE(statuses.wait_for("Connected")) << statuses.joined();

        nlohmann::json source;
        test::wait_until(
            [&] {
                auto status = nlohmann::json::parse(test::http_body(server.get("/status-json.xsl")),
                                                    nullptr, false);
                if (!status.contains("icestats") || !status["icestats"].contains("source")) {
                    return false;
                }
                source = status["icestats"]["source"];
                return true;
            },
            5s, 100ms);
        ASSERT_TRUE(source.is_object()) << source.dump();
        EXPECT_EQ(source.value("server_name", ""), "Radio Ñandú");
        EXPECT_EQ(source.value("server_description", ""), "Música en vivo");
        EXPECT_EQ(source.value("genre", ""), "Folk");
        EXPECT_EQ(source.value("server_url", ""), "https://radio.example/");
        EXPECT_EQ(source.value("audio_info", ""),
                  "ice-samplerate=48000;ice-bitrate=128;ice-channels=2");

        stop_transmission(app);
        EXPECT_TRUE(statuses.wait_for_end(5s)) << statuses.joined();
        // The mount is free again before the next codec takes it.
        EXPECT_TRUE(test::wait_until(
            [&] { return server.get("/status-json.xsl").find("/station") == std::string::npos; },
            5s, 100ms))
            << "the source stayed on the server after STOP";
    }
}

}  // namespace
}  // namespace kestrova
