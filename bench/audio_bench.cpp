// Cost of the whole capture callback on stereo 48 kHz blocks of 10 ms
// (480 frames), limiter enabled, for float and 16-bit input. realtime_x is
// how many times faster than real time one capture thread would run.
//
// "Full": nobody takes from the channels, so both try-sends fail and the
// block is freed in the callback (the state while not on air).
// "Drained": the loop takes the reading and the block after every call, as a
// consumer would; that receive is included in the measured time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <type_traits>
#include <vector>

#include "audio/capture.h"
#include "program_material.h"

namespace kestrova {
namespace {

constexpr unsigned kChannels = 2;
constexpr size_t kFrames = 480;
constexpr double kBlockSeconds = static_cast<double>(kFrames) / 48000.0;

// Seconds of audio per CPU second, and the block size it was measured with.
void report_realtime(benchmark::State& state) {
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBlockSeconds, benchmark::Counter::kIsRate);
    state.counters["block_frames"] = static_cast<double>(kFrames);
}

template <class Sample>
std::vector<Sample> test_block(double amplitude) {
    std::vector<Sample> block(kFrames * kChannels);
    for (size_t k = 0; k < kFrames; ++k) {
        const double v =
            amplitude * std::sin(2.0 * std::numbers::pi * 997.0 * static_cast<double>(k) / 48000.0);
        for (unsigned c = 0; c < kChannels; ++c) {
            if constexpr (std::is_same_v<Sample, float>) {
                block[k * kChannels + c] = static_cast<float>(v);
            } else {
                block[k * kChannels + c] = static_cast<int16_t>(v * 32767.0);
            }
        }
    }
    return block;
}

// Loud: a 0.9 sine driven +6 dB, limited all the time (every frame through the
// gain computer). Moderate: a 0.25 sine (-15 dBFS RMS), below the knee.
// Bypass (limiter off) shows what the callback costs around the limiter.
template <class Sample, bool Drain, bool Loud, bool Enabled = true>
void BM_Capture(benchmark::State& state) {
    auto levels = make_channel<AudioLevels>(100);
    auto audio = make_channel<AudioBlock>(200);
    auto limiter = make_channel<NativeLimiter>(10);
    CaptureContext ctx(levels.first, audio.first, limiter.second, kChannels, 48000.0f);
    NativeLimiter settings;
    settings.enabled = Enabled;
    settings.drive_db = Loud ? 6.0f : 0.0f;
    limiter.first.try_send(settings);

    const std::vector<Sample> input = test_block<Sample>(Loud ? 0.9 : 0.25);
    const std::span<const Sample> span(input);
    AudioLevels reading;
    AudioBlock block;
    // Fill both channels first so the "full" case is full from the start.
    if (!Drain) {
        for (int i = 0; i < 200; ++i) on_audio_block(ctx, span);
    }
    for (auto _ : state) {
        on_audio_block(ctx, span);
        if (Drain) {
            levels.second.try_receive(reading);
            audio.second.try_receive(block);
            benchmark::DoNotOptimize(block.data());
        }
    }
    report_realtime(state);
}

// Program: music-like material (mostly below the threshold, peaks into the
// knee and above) walked through block by block, as a station would send it.
template <class Sample>
void BM_CaptureProgram(benchmark::State& state) {
    auto levels = make_channel<AudioLevels>(100);
    auto audio = make_channel<AudioBlock>(200);
    auto limiter = make_channel<NativeLimiter>(10);
    CaptureContext ctx(levels.first, audio.first, limiter.second, kChannels, 48000.0f);
    NativeLimiter settings;
    settings.enabled = true;
    limiter.first.try_send(settings);

    const std::vector<float>& material = bench::program_material();
    std::vector<Sample> input(material.size());
    for (size_t i = 0; i < material.size(); ++i) {
        if constexpr (std::is_same_v<Sample, float>) {
            input[i] = material[i];
        } else {
            input[i] = static_cast<int16_t>(std::clamp(material[i], -1.0f, 1.0f) * 32767.0f);
        }
    }
    const size_t block = kFrames * kChannels;
    size_t at = 0;
    AudioLevels reading;
    AudioBlock taken;
    for (auto _ : state) {
        on_audio_block(ctx, std::span<const Sample>(input.data() + at, block));
        at += block;
        if (at + block > input.size()) at = 0;
        levels.second.try_receive(reading);
        audio.second.try_receive(taken);
        benchmark::DoNotOptimize(taken.data());
    }
    report_realtime(state);
}

BENCHMARK(BM_CaptureProgram<float>)->Name("Capture/float/drained/program");
BENCHMARK(BM_CaptureProgram<int16_t>)->Name("Capture/int16/drained/program");
BENCHMARK(BM_Capture<float, false, true>)->Name("Capture/float/full/loud");
BENCHMARK(BM_Capture<float, true, true>)->Name("Capture/float/drained/loud");
BENCHMARK(BM_Capture<int16_t, false, true>)->Name("Capture/int16/full/loud");
BENCHMARK(BM_Capture<int16_t, true, true>)->Name("Capture/int16/drained/loud");
BENCHMARK(BM_Capture<float, true, false>)->Name("Capture/float/drained/moderate");
BENCHMARK(BM_Capture<int16_t, true, false>)->Name("Capture/int16/drained/moderate");
BENCHMARK(BM_Capture<float, true, false, false>)->Name("Capture/float/drained/bypass");
BENCHMARK(BM_Capture<int16_t, true, false, false>)->Name("Capture/int16/drained/bypass");

}  // namespace
}  // namespace kestrova
