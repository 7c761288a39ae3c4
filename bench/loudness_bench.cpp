// Cost of loudness measuring and processing on 48 kHz stereo programme
// material (bench/program_material.h), side by side with what they join:
//
// Meter/minute: CPU time per minute of audio through LoudnessMeter, fed in
// 10 ms blocks with a reading every 100 ms (as a meter thread would), true
// peak included. Meter/reading: one reading alone.
// Leveller/block and Limiter/block: CPU time per 10 ms block (480 frames) on
// the capture thread. The limiter is enabled with +6 dB of input gain, with
// the sample-peak and the true-peak detector.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <span>
#include <vector>

#include "audio/dsp.h"
#include "audio/leveller.h"
#include "audio/loudness_meter.h"
#include "program_material.h"

namespace kestrova {
namespace {

constexpr unsigned kChannels = 2;
constexpr size_t kBlock = 480 * kChannels;

// Loops over the material block by block, forever.
class Blocks {
  public:
    Blocks() : material_(bench::program_material()) {}

    std::span<const float> next() {
        if (at_ + kBlock > material_.size()) at_ = 0;
        std::span<const float> block(material_.data() + at_, kBlock);
        at_ += kBlock;
        return block;
    }

  private:
    const std::vector<float>& material_;
    size_t at_ = 0;
};

void BM_MeterMinute(benchmark::State& state) {
    LoudnessMeter meter;
    Blocks blocks;
    for (auto _ : state) {
        for (int i = 0; i < 6000; ++i) {  // one minute of 10 ms blocks
            meter.add(blocks.next(), kChannels, 48000);
            if (i % 10 == 9) benchmark::DoNotOptimize(meter.reading());
        }
    }
    state.counters["audio_min"] = benchmark::Counter(static_cast<double>(state.iterations()));
}

void BM_MeterReading(benchmark::State& state) {
    LoudnessMeter meter;
    Blocks blocks;
    for (int i = 0; i < 6000; ++i) meter.add(blocks.next(), kChannels, 48000);
    for (auto _ : state) benchmark::DoNotOptimize(meter.reading());
}

void BM_LevellerBlock(benchmark::State& state) {
    Leveller leveller;
    leveller.enabled = state.range(0) != 0;
    leveller.target_lufs = -16.0f;
    Blocks blocks;
    std::vector<float> block(kBlock);
    for (auto _ : state) {
        const auto in = blocks.next();
        std::copy(in.begin(), in.end(), block.begin());
        leveller.process(block, kChannels, 48000.0f);
        benchmark::DoNotOptimize(block.data());
    }
}

void BM_LimiterBlock(benchmark::State& state) {
    NativeLimiter limiter;
    limiter.enabled = true;
    limiter.drive_db = 6.0f;
    limiter.true_peak = state.range(0) != 0;
    Blocks blocks;
    std::vector<float> block(kBlock);
    for (auto _ : state) {
        const auto in = blocks.next();
        std::copy(in.begin(), in.end(), block.begin());
        limiter.process(block, kChannels);
        benchmark::DoNotOptimize(block.data());
    }
}

BENCHMARK(BM_MeterMinute)->Name("Meter/minute")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeterReading)->Name("Meter/reading")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LevellerBlock)->Name("Leveller/block/off")->Arg(0);
BENCHMARK(BM_LevellerBlock)->Name("Leveller/block/on")->Arg(1);
BENCHMARK(BM_LimiterBlock)->Name("Limiter/block/sample_peak")->Arg(0);
BENCHMARK(BM_LimiterBlock)->Name("Limiter/block/true_peak")->Arg(1);

}  // namespace
}  // namespace kestrova
