// The whole chain against a real Icecast server and the real ffmpeg: START,
// login, encoding, a listener decoding the stream, reconnection and STOP.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "app/transmission.h"
#include "stream/stream_worker.h"
#include "support/icecast_server.h"
#include "support/stream_helpers.h"
#include "support/wait_until.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::IcecastServer;
using test::StatusRecorder;
using test::ToneSource;

using test::TransmissionOnlyState;

struct Transmission {
    std::pair<Sender<AudioBlock>, Receiver<AudioBlock>> audio = make_channel<AudioBlock>(200);
    TransmissionOnlyState app;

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
    return test::run_capture(
        "ffprobe",
        {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of",
         "default=noprint_wrappers=1", "http://127.0.0.1:" + std::to_string(port) + mount},
        20s);
}

struct CodecCase {
    AudioCodec codec;
    uint32_t sample_rate;
    uint64_t channels;
    const char* probe_text;  // what ffprobe reports
};

void PrintTo(const CodecCase& c, std::ostream* os) {
    *os << codec_display_name(c.codec);
}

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
    std::string pcm = test::decode_mono(server.port(), "/live", "1.5");
    EXPECT_NEAR(test::tone_frequency(pcm, 48000, 9600), 1000.0, 10.0);

    stop_transmission(tx.app);
    EXPECT_FALSE(tx.app.is_streaming);
    EXPECT_TRUE(tx.app.stop_flag->load());
    EXPECT_FALSE(tx.app.status_rx.has_value());
    EXPECT_TRUE(statuses.wait_for_end(3s)) << statuses.joined();
}

INSTANTIATE_TEST_SUITE_P(
    AllCodecs, OnAir,
    ::testing::Values(
        CodecCase{AudioCodec::Mp3, 44100, 2, "codec_name=mp3\nsample_rate=44100\nchannels=2\n"},
        CodecCase{AudioCodec::Aac, 32000, 1, "codec_name=aac\nsample_rate=32000\nchannels=1\n"},
        CodecCase{AudioCodec::Ac3, 48000, 2, "codec_name=ac3\nsample_rate=48000\nchannels=2\n"},
        CodecCase{AudioCodec::Ac3Plus, 44100, 1,
                  "codec_name=eac3\nsample_rate=44100\nchannels=1\n"},
        CodecCase{AudioCodec::Opus, 48000, 1, "codec_name=opus\nsample_rate=48000\nchannels=1\n"}),
    codec_case_name);

// Each thread of a transmission carries its name, so `top -H` or a profiler
// tells them apart.
TEST(OnAirThreads, AreNamed) {
    IcecastServer server;
    Transmission tx(server, "/named");
    const auto title = server.dir() / "title.txt";
    std::ofstream(title) << "Named";
    tx.app.metadata_file_path = title.string();
    ToneSource tone(tx.audio.first, 440.0, 48000, 2);
    start_transmission(tx.app);
    StatusRecorder statuses = tx.take_statuses();
    ASSERT_TRUE(statuses.wait_for("Connected")) << statuses.joined();

    const char* const expected[] = {"stream-worker", "pcm-feeder", "encoder-log", "metadata"};
    auto thread_names = [] {
        std::set<std::string> names;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            names.insert(name);
        }
        return names;
    };
    auto all_named = [&](const std::set<std::string>& names) {
        for (const char* name : expected) {
            if (!names.count(name)) return false;
        }
        return true;
    };
    // The metadata watcher may start just after the worker reports Connected.
    std::set<std::string> names;
    test::wait_until(
        [&] {
            names = thread_names();
            return all_named(names);
        },
        5s, 50ms);
    for (const char* name : expected) EXPECT_TRUE(names.count(name)) << name;
    stop_transmission(tx.app);
    EXPECT_TRUE(statuses.wait_for_end(3s)) << statuses.joined();
}

// The MP3 command line as the worker builds it, on white noise (the hardest
// material for a bitrate): the stream has the chosen bitrate whatever the
// algorithm quality.
TEST(Mp3Encoding, StreamHasTheChosenBitrateAtEveryQuality) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-mp3-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    const std::filesystem::path pcm = dir / "noise.s16le";
    {
        std::ofstream out(pcm, std::ios::binary);
        uint32_t state = 12345;
        for (int i = 0; i < 48000 * 2 * 6; ++i) {  // 6 s of stereo at 48 kHz
            state = state * 1664525u + 1013904223u;
            const int16_t sample = static_cast<int16_t>(state >> 16) / 2;
            out.write(reinterpret_cast<const char*>(&sample), sizeof sample);
        }
    }
    struct Case {
        uint32_t quality;
        uint32_t kbps;
    };
    for (const Case& c : {Case{0, 128}, Case{9, 128}, Case{2, 64}, Case{5, 320}}) {
        EncoderParams p;
        p.codec = AudioCodec::Mp3;
        p.device_sample_rate = 48000;
        p.device_channels = 2;
        p.sample_rate = 44100;
        p.channels = 2;
        p.bitrate = c.kbps;
        p.mp3_quality = c.quality;
        std::vector<std::string> args = build_ffmpeg_args(p);
        std::replace(args.begin(), args.end(), std::string("pipe:0"), pcm.string());
        const std::filesystem::path mp3 = dir / ("q" + std::to_string(c.quality) + ".mp3");
        std::ofstream(mp3, std::ios::binary) << test::run_capture("ffmpeg", args, 60s);
        const std::string probed = test::run_capture(
            "ffprobe",
            {"-v", "error", "-show_entries", "format=bit_rate", "-of", "csv=p=0", mp3.string()},
            20s);
        const double kbps = std::atof(probed.c_str()) / 1000.0;
        EXPECT_NEAR(kbps, c.kbps, c.kbps * 0.02) << "Alg: " << c.quality;
    }
    std::filesystem::remove_all(dir);
}

TEST(Soak, HundredStartStopCyclesLeaveNothingBehind) {
    IcecastServer server;
    auto audio = make_channel<AudioBlock>(200);
    ToneSource tone(audio.first, 440.0, 48000, 2);
    auto dir = server.dir() / "title.txt";
    std::ofstream(dir) << "Soak title";
    TransmissionOnlyState app;
    app.server.ip = "127.0.0.1";
    app.server.port = server.port_text();
    app.selected_codec = AudioCodec::Opus;
    app.metadata_file_path = dir.string();
    app.audio_rx = audio.second;
    // Before the first START, but after everything the test itself runs.
    const test::ProcessCounts baseline = test::process_counts();

    for (int i = 0; i < 100; ++i) {
        app.server.mountpoint =
            "/soak" + std::to_string(i);  // a stopping worker may still hold the last
        start_transmission(app);
        StatusRecorder statuses(*app.status_rx);
        ASSERT_TRUE(statuses.wait_for("Connected")) << i << ": " << statuses.joined();
        if (i % 10 == 0) std::this_thread::sleep_for(300ms);  // now and then, with data flowing
        stop_transmission(app);
    }

    test::ProcessCounts now;
    test::wait_until(
        [&] {
            now = test::process_counts();
            return now == baseline;
        },
        20s, 50ms);
    EXPECT_EQ(test::describe(now), test::describe(baseline));
}

// CPU seconds per minute of streaming Opus 128 kbit/s stereo 48 kHz, for this
// process and for the encoder child, from /proc. A measurement to run by hand:
//   stream_on_air_test --gtest_also_run_disabled_tests --gtest_filter='*CpuPerMinute*'
TEST(Measure, DISABLED_CpuPerMinuteOfOpus) {
    auto cpu_seconds = [](const std::string& stat_path) {
        std::ifstream stat(stat_path);
        std::string line;
        std::getline(stat, line);
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
        }
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    };
    auto encoder_pid = []() -> std::string {
        const std::string me = std::to_string(::getpid());
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(e.path() / "stat");
            std::string line;
            if (!std::getline(stat, line) || line.find("(ffmpeg)") == std::string::npos) continue;
            std::istringstream rest(line.substr(line.rfind(')') + 2));
            std::string state, ppid;
            rest >> state >> ppid;
            if (ppid == me) return e.path().filename().string();
        }
        return {};
    };

    IcecastServer server;
    Transmission tx(server, "/measure.ogg");
    tx.app.selected_codec = AudioCodec::Opus;
    tx.app.encoder.bitrate = 128;
    tx.app.encoder.channels = 2;
    tx.app.encoder.sample_rate = 48000;
    ToneSource tone(tx.audio.first, 1000.0, 48000, 2);
    start_transmission(tx.app);
    StatusRecorder statuses = tx.take_statuses();
    ASSERT_TRUE(statuses.wait_for("Connected"));
    std::this_thread::sleep_for(2s);  // past the child's start-up
    std::string child = encoder_pid();
    ASSERT_FALSE(child.empty());

    // The test's own tone source runs in this process too; it is counted apart.
    auto tone_seconds = [&] {
        double total = 0;
        for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(t.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "test-tone") total += cpu_seconds((t.path() / "stat").string());
        }
        return total;
    };
    const auto span = 60s;
    double ours0 = cpu_seconds("/proc/self/stat");
    double tone0 = tone_seconds();
    double child0 = cpu_seconds("/proc/" + child + "/stat");
    std::this_thread::sleep_for(span);
    double ours = cpu_seconds("/proc/self/stat") - ours0;
    double tone_cpu = tone_seconds() - tone0;
    double encoder = cpu_seconds("/proc/" + child + "/stat") - child0;
    stop_transmission(tx.app);

    const double minutes = std::chrono::duration<double>(span).count() / 60.0;
    std::printf(
        "CPU seconds per minute: this process %.3f (of which the test tone source %.3f), "
        "encoder child %.3f\n",
        ours / minutes, tone_cpu / minutes, encoder / minutes);
}

}  // namespace
}  // namespace kestrova
