// Label resolution, the outcomes of opening a source, and the per-block
// path (hand-overs, conversion, limiter, metering, sends), on a scripted host.
#include "audio/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "allocation_counter.h"
#include "scripted_host.h"

namespace kestrova {
namespace {

using test::mic;
using test::ScriptedHost;
using test::speaker;

// A label splits into a loopback flag, a host name and the device name to search for. "Mic (USB)
// [ALSA]" gives host "ALSA" and search "Mic (USB)"; a [Loopback] mark sets the flag and leaves the
// host empty. A bracket that is never closed stays part of the search name.
TEST(ResolveLabel, Cases) {
    struct Case {
        const char* label;
        bool loopback;
        const char* host;
        const char* search;
    };
    const Case cases[] = {
        {"Speakers [Loopback]", true, "", "Speakers"},
        {"Mic (USB) [PulseAudio]", false, "PulseAudio", "Mic (USB)"},
        {"Mic (USB) [ALSA]", false, "ALSA", "Mic (USB)"},
        {"Mic", false, "", "Mic"},
        {"  Mic \t [Other]", false, "Other", "Mic"},
        {"A [Loopback] B [Loopback]", true, "", "A B"},
        {"Speakers[Loopback]", true, "", "Speakers[Loopback]"},  // mark without its space
        {"Mic [PulseAudio] extra", false, "PulseAudio", "Mic"},
        {"a]b[c", false, "", "a]b[c"},  // "]" before the last "[": no host
        {"Mic [PulseAudio", false, "", "Mic [PulseAudio"},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        const LabelTarget t = resolve_label(c.label);
        EXPECT_EQ(t.loopback, c.loopback) << c.label;
        EXPECT_EQ(t.host_name, c.host) << c.label;
        EXPECT_EQ(t.search_name, c.search) << c.label;
    }
}

// Keeps both ends of the three channels alive for a whole test, so that a send from the audio path
// finds its receiver still there. The capture code gets the level and audio senders and the
// limiter receiver; the test works the opposite ends.
struct Ends {
    std::pair<Sender<AudioLevels>, Receiver<AudioLevels>> levels = make_channel<AudioLevels>(100);
    std::pair<Sender<AudioBlock>, Receiver<AudioBlock>> audio = make_channel<AudioBlock>(200);
    std::pair<Sender<NativeLimiter>, Receiver<NativeLimiter>> limiter =
        make_channel<NativeLimiter>(10);
};

CaptureSetup open(ScriptedHost& host, const std::string& label, Ends& ends) {
    return setup_audio_capture(host, label, ends.levels.first, ends.limiter.second,
                               ends.audio.first);
}

TEST(SetupAudioCapture, OutcomesAndStatusTexts) {
    using F = AudioResult<StreamFormat>;
    struct Case {
        const char* what;
        std::function<void(ScriptedHost&)> script;
        std::string label;
        std::string status;
        uint32_t rate;
        uint32_t channels;
        // Whether opening must return a stream; it also decides how many streams the host may
        // still list as live.
        bool running;
    };
    const Case cases[] = {
        {"capture device by exact name",
         [](ScriptedHost& h) {
             h.add(mic("Mic"));
             h.add(mic("Mic (USB)"));
         },
         "Mic (USB) [PulseAudio]", "Entrada Activa: Mic (USB)", 48000, 2, true},
        {"any host name selects the same host", [](ScriptedHost& h) { h.add(mic("Mic (USB)")); },
         "Mic (USB) [ALSA]", "Entrada Activa: Mic (USB)", 48000, 2, true},
        {"loopback uses the render format",
         [](ScriptedHost& h) {
             // Loopback records what the speaker plays, so the expected 44100 Hz and 6 channels
             // come from output_format.
             auto s = speaker("Speakers");
             s->output_format = StreamFormat{6, 44100, SampleType::i16};
             h.add(s);
         },
         "Speakers [Loopback]", "Entrada Activa: Speakers", 44100, 6, true},
        {"a loopback label searches outputs only",
         [](ScriptedHost& h) {
             // The input called "Speakers" must not match. The search finds no output, falls back
             // to the default input, and fails there because that device has no output format.
             h.add(mic("Speakers"));
             h.default_input = mic("Default");
         },
         "Speakers [Loopback]", "Error config output (loopback) en Default: not an output", 44100,
         2, false},
        {"nothing found and no default", [](ScriptedHost& h) { h.add(mic("Mic")); },
         "Other [PulseAudio]", "Error: No se encontró Other...", 44100, 2, false},
        {"enumeration fails: default device",
         [](ScriptedHost& h) {
             // "Mic" exists but cannot be listed, so the default input is opened and the status
             // names that device instead of the one asked for.
             h.add(mic("Mic"));
             h.enumeration_fails = true;
             h.default_input = mic("Default");
         },
         "Mic [PulseAudio]", "Entrada Activa: Default", 48000, 2, true},
        {"vanished loopback device falls back to the default capture device",
         [](ScriptedHost& h) {
             // The fallback stays in loopback mode and reads output_format even from a capture
             // device, hence 22050 Hz and 1 channel.
             auto d = mic("Mic");
             d->output_format = StreamFormat{1, 22050, SampleType::f32};
             h.default_input = d;
         },
         "Speakers [Loopback]", "Entrada Activa: Mic", 22050, 1, true},
        {"unreadable name: found as empty, shown as Desconocido",
         [](ScriptedHost& h) { h.add(mic(std::nullopt)); }, "", "Entrada Activa: Desconocido",
         48000, 2, true},
        {"capture format unavailable",
         [](ScriptedHost& h) {
             auto d = mic("Mic");
             d->input_format = F::failure("busy");
             h.add(d);
         },
         "Mic [PulseAudio]", "Error config hardware en Mic: busy", 44100, 2, false},
        {"unsupported sample type",
         [](ScriptedHost& h) {
             auto d = mic("Mic");
             // The 96000 Hz of this rejected format must not reach the result, which keeps the
             // 44100 Hz and 2 channels reported when no usable format was found.
             d->input_format = StreamFormat{2, 96000, SampleType::other};
             h.add(d);
         },
         "Mic [PulseAudio]", "Formato de la tarjeta Mic no soportado (f32/i16 req).", 44100, 2,
         false},
        {"building fails",
         [](ScriptedHost& h) {
             auto d = mic("Mic");
             // Here the format was accepted before building failed, so the result carries the
             // device's own 16000 Hz and 1 channel.
             d->input_format = StreamFormat{1, 16000, SampleType::i16};
             d->build_error = "No such entity";
             h.add(d);
         },
         "Mic [PulseAudio]", "No se pudo capturar Mic: No such entity", 16000, 1, false},
        {"starting fails",
         [](ScriptedHost& h) {
             auto d = mic("Mic");
             d->start_error = "Bad state";
             h.add(d);
         },
         "Mic [PulseAudio]", "Error activando Mic: Bad state", 48000, 2, false},
    };
    for (const auto& c : cases) {
        ScriptedHost host;
        c.script(host);
        Ends ends;
        CaptureSetup setup = open(host, c.label, ends);
        EXPECT_EQ(setup.status, c.status) << c.what;
        EXPECT_EQ(setup.sample_rate, c.rate) << c.what;
        EXPECT_EQ(setup.channels, c.channels) << c.what;
        EXPECT_EQ(setup.stream != nullptr, c.running) << c.what;
        // A stream that failed to start has been dropped already.
        EXPECT_EQ(host.log->live.size(), c.running ? 1u : 0u) << c.what;
    }
}

// Drives the stream's callbacks as the layer would.
struct Running {
    // Members are destroyed in reverse order, so setup and its stream go before the channel ends
    // and the host. Keep this order when adding members.
    ScriptedHost host;
    Ends ends;
    CaptureSetup setup;
    // Borrowed from the host's log and valid only while setup keeps the stream. It stays null if
    // opening failed, and feed does not check for that.
    test::ScriptedStream* stream = nullptr;

    Running(uint32_t channels, SampleType type, uint32_t rate = 48000) {
        auto d = mic("Mic");
        d->input_format = StreamFormat{channels, rate, type};
        host.add(d);
        setup = open(host, "Mic [PulseAudio]", ends);
        if (!host.log->live.empty()) stream = host.log->live.front();
    }
    // Delivers one interleaved block on the calling thread and takes the level reading it
    // produced. The processed audio stays queued until last_block takes it.
    template <class T>
    AudioLevels feed(const std::vector<T>& samples) {
        stream->on_data(InputBlock(std::span<const T>(samples)));
        AudioLevels levels;
        EXPECT_EQ(ends.levels.second.try_receive(levels), ReceiveStatus::ok);
        return levels;
    }
    // Takes the oldest queued block, which belongs to the latest feed only if the earlier blocks
    // have been taken.
    AudioBlock last_block() {
        AudioBlock block;
        EXPECT_EQ(ends.audio.second.try_receive(block), ReceiveStatus::ok);
        return block;
    }
};

// A 1000 Hz tone at 48000 Hz repeats every 48 frames, so 480 frames hold ten whole periods and the
// RMS is 1/sqrt(2), or -3.0103 dB. Only the first channel is written.
std::vector<float> sine_left_silent_right(size_t frames, unsigned channels) {
    std::vector<float> v(frames * channels, 0.0f);
    for (size_t k = 0; k < frames; ++k) {
        v[k * channels] =
            std::sin(2.0f * std::numbers::pi_v<float> * 1000.0f * static_cast<float>(k) / 48000.0f);
    }
    return v;
}

void expect_all(const AudioLevels& l, float db, const char* what) {
    EXPECT_EQ(l.input_left_db, db) << what;
    EXPECT_EQ(l.input_right_db, db) << what;
    EXPECT_EQ(l.output_left_db, db) << what;
    EXPECT_EQ(l.output_right_db, db) << what;
    EXPECT_EQ(l.output_avg_db, db) << what;
}

TEST(OnAudioBlock, Metering) {
    {
        Running r(2, SampleType::f32);
        const AudioLevels l = r.feed(sine_left_silent_right(480, 2));
        EXPECT_NEAR(l.input_left_db, -3.0103f, 0.01f);
        EXPECT_NEAR(l.output_left_db, -3.0103f, 0.01f);
        // A silent side reads the -60 dB floor, not minus infinity.
        EXPECT_EQ(l.input_right_db, -60.0f);
        EXPECT_EQ(l.output_right_db, -60.0f);
        // The average is taken over the decibel values, not over power: (-3.0103 - 60) / 2 =
        // -31.505.
        EXPECT_NEAR(l.output_avg_db, -31.505f, 0.01f);
        EXPECT_FALSE(l.silent);
    }
    {
        // Six channels: only the first two are measured.
        Running r(6, SampleType::f32);
        std::vector<float> block = sine_left_silent_right(480, 6);
        // Offset 3 in each frame is an odd index, so a meter that stepped by two samples instead
        // of six would count it as right and lift that side off -60 dB.
        for (size_t k = 0; k < 480; ++k) block[k * 6 + 3] = 0.9f;
        const AudioLevels l = r.feed(block);
        EXPECT_NEAR(l.input_left_db, -3.0103f, 0.01f);
        EXPECT_EQ(l.input_right_db, -60.0f);
    }
    {
        Running r(2, SampleType::i16);
        const AudioLevels l = r.feed(std::vector<int16_t>(960, 0));
        expect_all(l, -60.0f, "16-bit silence");
        EXPECT_TRUE(l.silent);
    }
    {
        Running r(2, SampleType::f32);
        std::vector<float> block(960, 0.0f);
        // The sign bit of -0.0 is set, so silence has to be decided by comparing with zero, not by
        // looking at the bits.
        block[5] = -0.0f;
        EXPECT_TRUE(r.feed(block).silent) << "-0.0 is zero";
        block[7] = std::numeric_limits<float>::quiet_NaN();
        EXPECT_FALSE(r.feed(block).silent) << "NaN is not zero";
    }
    {
        // Fewer samples than one frame: no reading, input gain still applied.
        Running r(6, SampleType::f32);
        NativeLimiter louder;
        // 20 dB is a factor of 10, so 0.5 must leave as 5.0, with nothing holding it to full
        // scale.
        louder.drive_db = 20.0f;
        r.ends.limiter.first.try_send(louder);
        const AudioLevels l = r.feed(std::vector<float>{0.5f, 0.5f, 0.5f});
        expect_all(l, -60.0f, "short block");
        // The flag follows the samples, not the meters, so it is false although the levels read
        // -60 dB.
        EXPECT_FALSE(l.silent);
        const AudioBlock b = r.last_block();
        ASSERT_EQ(b.size(), 3u);
        EXPECT_NEAR(b[0], 5.0f, 1e-5f);
    }
    {
        // Mono: both sides read the same. 16-bit full scale is 32767.
        Running r(1, SampleType::i16);
        // A constant at full scale has an RMS of 1.0 and reads 0 dB, whereas a sine with the same
        // peak reads about -3 dB.
        const AudioLevels l = r.feed(std::vector<int16_t>(480, 32767));
        EXPECT_NEAR(l.input_left_db, 0.0f, 1e-4f);
        EXPECT_EQ(l.input_left_db, l.input_right_db);
        EXPECT_EQ(l.output_left_db, l.output_right_db);
        EXPECT_EQ(l.output_avg_db, l.output_left_db);
    }
}

TEST(OnAudioBlock, ConvertsAppliesHandOverAndSends) {
    Running r(2, SampleType::i16);
    // Stop here if opening failed, since feed would dereference a null stream.
    ASSERT_NE(r.stream, nullptr);

    // The last of several hand-overs wins; input levels include its gain.
    for (float drive : {12.0f, 6.0f}) {
        NativeLimiter l;
        l.drive_db = drive;
        r.ends.limiter.first.try_send(l);
    }
    // Interleaved, so left is {-32768, 32767} and right is {16384, -16384}. Left's RMS comes out
    // about 0.0001 dB above full scale, inside the tolerance used below.
    const std::vector<int16_t> input = {-32768, 16384, 32767, -16384};
    const AudioLevels levels = r.feed(input);
    // The 6 dB hand-over gives a factor of about 1.995; the superseded 12 dB one would give about
    // 3.98.
    const float g = std::pow(10.0f, 6.0f / 20.0f);
    const AudioBlock block = r.last_block();
    ASSERT_EQ(block.size(), input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        EXPECT_FLOAT_EQ(block[i], static_cast<float>(input[i]) / 32767.0f * g) << i;
    }
    EXPECT_LT(block[0], -1.0f);  // -32768 maps below full scale and bypass does not clip
    EXPECT_NEAR(levels.input_left_db, 6.0f, 1e-3f);  // left is full scale
    // 16384 / 32767 is about -6.02 dB, so with the gain the right side reads about -0.02 dB.
    EXPECT_NEAR(levels.input_right_db, 6.0f + 20.0f * std::log10(16384.0f / 32767.0f), 1e-3f);

    // A full block channel drops the newest block and keeps the queued ones in order.
    Ends small;
    auto tight = make_channel<AudioBlock>(2);
    CaptureContext ctx(small.levels.first, tight.first, small.limiter.second, 1, 48000.0f);
    // Nothing is received between these calls, so 0.1 and 0.2 fill the two places and 0.3 is
    // refused.
    for (float v : {0.1f, 0.2f, 0.3f}) on_audio_block(ctx, std::vector<float>{v});
    AudioBlock b;
    ASSERT_EQ(tight.second.try_receive(b), ReceiveStatus::ok);
    EXPECT_EQ(b, AudioBlock{0.1f});
    ASSERT_EQ(tight.second.try_receive(b), ReceiveStatus::ok);
    EXPECT_EQ(b, AudioBlock{0.2f});
    EXPECT_EQ(tight.second.try_receive(b), ReceiveStatus::empty);
}

// What the interface hands over while the operator works the console on
// air: the limiter keeps running through every hand-over.
TEST(OnAudioBlock, HandOversChangeSettingsWithoutRestartingTheLimiter) {
    // With the drive, the 0.9 tone peaks near 1.80, far above the -3 dB threshold of about 0.71.
    // The limiter is therefore working all the time, and a restart would show in the output.
    NativeLimiter on_air;
    on_air.enabled = true;
    on_air.drive_db = 6.0f;  // a 0.9 tone at +6 dB: limited hard
    on_air.threshold_db = -3.0f;

    // Runs 40 blocks of 10 ms of a stereo tone; `before_block` may hand
    // something over before each block. Returns everything that went out.
    auto run = [&](auto before_block) {
        // Each run starts from a fresh stream and the same first hand-over, so runs differ only in
        // what before_block does.
        Running r(2, SampleType::f32);
        r.ends.limiter.first.try_send(NativeLimiter(on_air));
        std::vector<float> out;
        for (int b = 0; b < 40; ++b) {
            std::vector<float> block(960);
            for (size_t k = 0; k < 480; ++k) {
                // Time runs on across blocks (block 1 starts at frame 480, or 0.01 s), so the tone
                // has no phase jump at a block edge that could be taken for a limiter fault.
                const float t = static_cast<float>(b * 480 + static_cast<int>(k)) / 48000.0f;
                block[2 * k] = block[2 * k + 1] =
                    0.9f * std::sin(2.0f * std::numbers::pi_v<float> * 997.0f * t);
            }
            // Must come before feed, so that the new settings are already waiting when the block
            // is processed.
            before_block(r, b);
            r.feed(block);
            const AudioBlock processed = r.last_block();
            out.insert(out.end(), processed.begin(), processed.end());
        }
        return out;
    };

    const std::vector<float> untouched = run([](Running&, int) {});
    const std::vector<float> same_values = run([&](Running& r, int) {
        ASSERT_EQ(r.ends.limiter.first.try_send(NativeLimiter(on_air)), SendStatus::ok);
    });
    // This has to end the test on a mismatch, because memcmp reads the length of untouched from
    // both buffers.
    ASSERT_EQ(same_values.size(), untouched.size());
    // Compared byte by byte without tolerance: handing over equal settings must not alter a single
    // bit.
    EXPECT_EQ(std::memcmp(same_values.data(), untouched.data(), untouched.size() * sizeof(float)),
              0);

    // A threshold drag: a new value before every block. After the stream's
    // first lookahead no stretch of output is silent, and it stays limited.
    const std::vector<float> dragged = run([&](Running& r, int b) {
        NativeLimiter moved = on_air;
        // Falls by 0.25 dB per block, from -3 dB at block 0 to -12.75 dB at block 39.
        moved.threshold_db = -3.0f - 0.25f * static_cast<float>(b);
        ASSERT_EQ(r.ends.limiter.first.try_send(std::move(moved)), SendStatus::ok);
    });
    size_t longest_zero_run = 0;
    // Index 240 skips 120 stereo frames, 2.5 ms at 48000 Hz, where the output may still be silent.
    // A hand-over that emptied the lookahead again would show up as a long run of zeros.
    for (size_t i = 240, run_length = 0; i < dragged.size(); ++i) {
        run_length = dragged[i] == 0.0f ? run_length + 1 : 0;
        longest_zero_run = std::max(longest_zero_run, run_length);
    }
    EXPECT_LE(longest_zero_run, 2u) << "only the tone's own zero crossings (both channels)";
    // Unlimited, the tone would reach about 1.80, so this fails if a hand-over lets the signal
    // past the limiter.
    for (float y : dragged) ASSERT_LE(std::fabs(y), 1.0f);
}

TEST(OnAudioBlock, AllocatesOnlyTheBlockItHandsOn) {
    Ends ends;
    CaptureContext ctx(ends.levels.first, ends.audio.first, ends.limiter.second, 2, 48000.0f);
    const std::vector<float> input(960, 0.25f);
    on_audio_block(ctx, input);  // warm-up

    struct Mode {
        bool enabled;
        bool true_peak;
    };
    // The same context serves all the modes in turn, so switching the limiter off and on and
    // turning true peak on are covered by the count as well.
    for (Mode mode : {Mode{true, false}, Mode{false, false}, Mode{true, true}}) {
        const bool enabled = mode.enabled;
        NativeLimiter handed;
        handed.enabled = enabled;
        handed.true_peak = mode.true_peak;
        handed.drive_db = 3.0f;
        // Two are queued so that the counted call also has to get past a superseded hand-over
        // without allocating.
        ends.limiter.first.try_send(handed);
        ends.limiter.first.try_send(handed);
        AudioBlock drained;
        // Emptied before the count, so that the queue has room for the new block.
        while (ends.audio.second.try_receive(drained) == ReceiveStatus::ok) {
        }
        // The lambda becomes a std::function before counting starts, so any allocation for that
        // wrapping is left out.
        const int allocations = test::count_allocations([&] { on_audio_block(ctx, input); });
        EXPECT_EQ(allocations, 1) << "enabled=" << enabled << ", true peak=" << mode.true_peak;
        // Shows that the hand-over was taken up during the counted call, so its cost is part of
        // the count.
        EXPECT_EQ(ctx.limiter.enabled, enabled);
        EXPECT_EQ(ctx.limiter.true_peak, mode.true_peak);
    }
}

TEST(OnStreamError, WritesOneLine) {
    ::testing::internal::CaptureStderr();
    // Must run between starting the capture and fetching the text. The exact comparison also
    // catches a missing newline or a second line.
    on_stream_error(StreamError{"Entity killed"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error en hilo de " + std::string(kAudioLayerName) + ": Entity killed\n");
}

}  // namespace
}  // namespace kestrova
