// The real ffmpeg.exe as the encoder child under Windows: every codec encodes
// a tone through the program's own command line and the Windows child
// process. Each output is left in encoded_windows/ with the stream the Linux
// ffprobe must find in it ("<codec>,<sample rate>,<channels>" in a .expect
// file beside it); encoded_windows_probe.sh reads them back after this test.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <variant>
#include <vector>

#include "platform/child_process.h"
#include "stream/encoder.h"
#include "support/build_paths.h"
#include "support/test_thread.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// One second of a 1 kHz sine at half scale, 16-bit little-endian.
std::string tone_pcm(uint32_t rate, uint32_t channels) {
    std::string pcm;
    for (uint32_t i = 0; i < rate; ++i) {
        const double s = 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / rate);
        const auto v = static_cast<int16_t>(std::lround(s * 32767.0));
        for (uint32_t c = 0; c < channels; ++c) {
            pcm.push_back(static_cast<char>(v & 0xff));
            pcm.push_back(static_cast<char>((v >> 8) & 0xff));
        }
    }
    return pcm;
}

TEST(EncoderChildWindows, EveryCodecEncodesAToneThroughFfmpegExe) {
    struct Case {
        AudioCodec codec;
        const char* file;
        uint32_t sample_rate;
        uint64_t channels;
        const char* probed;  // what ffprobe reports
    };
    const Case cases[] = {
        {AudioCodec::Mp3, "tone.mp3", 44100, 1, "mp3,44100,1"},
        {AudioCodec::Aac, "tone.aac", 44100, 2, "aac,44100,2"},
        {AudioCodec::Ac3, "tone.ac3", 48000, 2, "ac3,48000,2"},
        {AudioCodec::Ac3Plus, "tone.eac3", 32000, 2, "eac3,32000,2"},
        {AudioCodec::Opus, "tone.opus", 48000, 2, "opus,48000,2"},
    };
    const std::filesystem::path folder = "encoded_windows";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    const std::string pcm = tone_pcm(48000, 2);

    for (const Case& c : cases) {
        SCOPED_TRACE(codec_display_name(c.codec));
        EncoderSettings settings;
        settings.sample_rate = c.sample_rate;
        settings.channels = c.channels;
        EncoderParams params = make_encoder_params(c.codec, settings, 48000, 2);
        auto started = ChildProcess::start(test::windows_ffmpeg, build_ffmpeg_args(params));
        ASSERT_TRUE(std::holds_alternative<ChildProcess>(started))
            << std::get<StartError>(started).text;
        ChildProcess& child = std::get<ChildProcess>(started);

        // Under Wine 8 the diagnostics pipe of ffmpeg.exe does not report its
        // end once the child is gone, so it is read with a time limit until
        // the output has ended, instead of to its end.
        std::atomic<bool> output_ended{false};
        std::string log;
        test::TestThread log_reader(
            [&, errors = child.take_errors()]() mutable {
                char text[4096];
                for (;;) {
                    const ReadResult r = errors.read_within(text, 100ms);
                    if (r.status == ReadStatus::data) {
                        log.append(text, r.bytes);
                    } else if (r.status != ReadStatus::timeout || output_ended) {
                        break;
                    }
                }
            },
            [&] { output_ended = true; });
        // A failed assertion kills the child, which ends the feeder.
        bool fed = false;
        test::TestThread feeder(
            [&, input = child.take_input()]() mutable {
                fed = input.write_all(pcm.data(), pcm.size());
                input.close();
            },
            [&] { child.kill(); });

        std::string encoded;
        char buffer[8192];
        for (;;) {
            const ReadResult r = child.read_output(buffer, 30s);
            ASSERT_NE(r.status, ReadStatus::timeout);
            if (r.status != ReadStatus::data) break;
            encoded.append(buffer, r.bytes);
        }
        feeder.join();
        output_ended = true;
        log_reader.join();
        EXPECT_TRUE(fed);
        // A second at the default 128 kbit/s is about 16 kB.
        EXPECT_GT(encoded.size(), 4000u) << log;
        std::ofstream(folder / c.file, std::ios::binary) << encoded;
        std::ofstream(folder / (std::string(c.file) + ".expect"), std::ios::binary)
            << c.probed << '\n';
    }
}

}  // namespace
}  // namespace kestrova
