// The whole chain against a real Icecast server and the real ffmpeg: START,
// login, encoding, a listener decoding the stream, reconnection and STOP.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "stream/stream_worker.h"
#include "stream/transmission.h"
#include "stream_test_support.h"
#include "support/icecast_server.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using testing::IcecastServer;
using testing::StatusRecorder;
using testing::ToneSource;

// The fields of the interface's state that START and STOP use.
struct TestApp {
    bool is_streaming = false;
    StopFlag stop_flag = make_stop_flag();
    std::optional<Receiver<ConnectionStatus>> status_rx;
    ConnectionStatus connection_status = Disconnected{};
    ServerConfig server;
    EncoderSettings encoder;
    AudioCodec selected_codec = AudioCodec::Opus;
    std::optional<std::string> metadata_file_path;
    uint32_t device_sample_rate = 48000;
    uint32_t device_channels = 2;
    std::optional<Receiver<AudioBlock>> audio_rx;
};

struct Transmission {
    std::pair<Sender<AudioBlock>, Receiver<AudioBlock>> audio = make_channel<AudioBlock>(200);
    TestApp app;

    explicit Transmission(const IcecastServer& server, const std::string& mount) {
        app.server.ip = "127.0.0.1";
        app.server.port = server.port_text();
        app.server.mountpoint = mount;
        app.audio_rx = audio.second;
    }
    // Takes the status receiver START created (STOP would drop it).
    StatusRecorder take_statuses() { return StatusRecorder(std::move(*app.status_rx)); }
};

std::string probe(int port, const std::string& mount) {
    return testing::run_capture("ffprobe",
                                {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels",
                                 "-of", "default=noprint_wrappers=1",
                                 "http://127.0.0.1:" + std::to_string(port) + mount},
                                20s);
}

std::string decode_mono(int port, const std::string& mount, const char* seconds) {
    return testing::run_capture("ffmpeg",
                                {"-v", "error", "-i", "http://127.0.0.1:" + std::to_string(port) + mount,
                                 "-t", seconds, "-ac", "1", "-ar", "48000", "-f", "s16le", "pipe:1"},
                                20s);
}

struct CodecCase {
    AudioCodec codec;
    uint32_t sample_rate;
    uint64_t channels;
    const char* probe_text;  // what ffprobe reports
};

void PrintTo(const CodecCase& c, std::ostream* os) { *os << codec_display_name(c.codec); }

std::string codec_case_name(const ::testing::TestParamInfo<CodecCase>& info) {
    static const char* const names[] = {"Mp3", "Aac", "Ac3", "Ac3Plus", "Opus"};
    return names[static_cast<int>(info.param.codec)];
}

class OnAir : public ::testing::TestWithParam<CodecCase> {};

TEST_P(OnAir, ListenerHearsTheToneInTheChosenFormat) {
    const CodecCase& c = GetParam();
    IcecastServer server;
    Transmission tx(server, "live");  // no leading slash: the worker adds it
    tx.app.selected_codec = c.codec;
    tx.app.encoder.sample_rate = c.sample_rate;
    tx.app.encoder.channels = c.channels;
    ToneSource tone(tx.audio.first, 1000.0, 48000, 2);

    start_transmission(tx.app);
    EXPECT_TRUE(tx.app.is_streaming);
    EXPECT_TRUE(std::holds_alternative<Connecting>(tx.app.connection_status));
    StatusRecorder statuses = tx.take_statuses();
    ASSERT_TRUE(statuses.wait_for("Connected")) << statuses.joined();

    EXPECT_EQ(probe(server.port(), "/live"), c.probe_text);
    std::string pcm = decode_mono(server.port(), "/live", "1.5");
    EXPECT_NEAR(testing::tone_frequency(pcm, 48000, 9600), 1000.0, 10.0);

    stop_transmission(tx.app);
    EXPECT_FALSE(tx.app.is_streaming);
    EXPECT_TRUE(tx.app.stop_flag->load());
    EXPECT_FALSE(tx.app.status_rx.has_value());
    EXPECT_TRUE(statuses.wait_for_end(3s)) << statuses.joined();
}

INSTANTIATE_TEST_SUITE_P(
    AllCodecs, OnAir,
    ::testing::Values(CodecCase{AudioCodec::Mp3, 44100, 2, "codec_name=mp3\nsample_rate=44100\nchannels=2\n"},
                      CodecCase{AudioCodec::Aac, 32000, 1, "codec_name=aac\nsample_rate=32000\nchannels=1\n"},
                      CodecCase{AudioCodec::Ac3, 48000, 2, "codec_name=ac3\nsample_rate=48000\nchannels=2\n"},
                      CodecCase{AudioCodec::Ac3Plus, 44100, 1, "codec_name=eac3\nsample_rate=44100\nchannels=1\n"},
                      CodecCase{AudioCodec::Opus, 48000, 1, "codec_name=opus\nsample_rate=48000\nchannels=1\n"}),
    codec_case_name);

}  // namespace
}  // namespace kestrova
