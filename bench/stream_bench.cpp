// Speed of the PCM feeder's float to 16-bit dither conversion, as a multiple
// of real time for stereo 48 kHz audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "stream/encoder.h"

namespace {

void BM_FeederDitherStereo48k(benchmark::State& state) {
    constexpr size_t kRate = 48000;
    constexpr size_t kChannels = 2;
    const size_t frames = static_cast<size_t>(state.range(0));  // frames per block
    std::vector<float> block(frames * kChannels);
    for (size_t i = 0; i < frames; ++i) {
        float v = 0.8f * static_cast<float>(std::sin(2 * std::numbers::pi * 997.0 * i / kRate));
        block[2 * i] = v;
        block[2 * i + 1] = -v;
    }
    std::vector<int16_t> pcm(block.size());
    kestrova::DitherConverter dither;
    for (auto _ : state) {
        dither.convert(block.data(), block.size(), pcm.data());
        benchmark::DoNotOptimize(pcm.data());
        benchmark::ClobberMemory();
    }
    // Seconds of audio converted per second of processing.
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(frames) / kRate,
        benchmark::Counter::kIsRate);
}
// 10 ms blocks (what the capture delivers) and 1 s blocks.
BENCHMARK(BM_FeederDitherStereo48k)->Arg(480)->Arg(48000);

}  // namespace
