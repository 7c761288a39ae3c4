// Limiter throughput in multiples of real time, and the cost of a channel's
// non-blocking send and receive.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "audio/dsp.h"
#include "base/channel.h"
#include "program_material.h"

namespace kestrova {
namespace {

using bench::program_material;

constexpr float kRate = 48000.0f;
constexpr size_t kBlockFrames = 480;  // 10 ms, the capture block size
constexpr unsigned kChannels = 2;

// Share of frames whose detector envelope is in or above the knee, where
// the gain computer runs in full.
double knee_share(const std::vector<float>& material, float threshold_db) {
    NativeLimiter lim;
    lim.enabled = true;
    lim.threshold_db = threshold_db;
    std::vector<float> frame(kChannels);
    size_t in_knee = 0;
    const size_t frames = material.size() / kChannels;
    for (size_t f = 0; f < frames; ++f) {
        frame.assign(material.begin() + static_cast<std::ptrdiff_t>(f * kChannels),
                     material.begin() + static_cast<std::ptrdiff_t>((f + 1) * kChannels));
        lim.process(frame, kChannels);
        if (lim.envelope > 0.0f && 20.0f * std::log10(lim.envelope) >= threshold_db - 3.0f) {
            ++in_knee;
        }
    }
    return static_cast<double>(in_knee) / static_cast<double>(frames);
}

void run_limiter(benchmark::State& state, NativeLimiter lim, const std::vector<float>& material) {
    lim.sample_rate = kRate;
    const size_t block_samples = kBlockFrames * kChannels;
    const size_t blocks = material.size() / block_samples;
    std::vector<float> block(block_samples);
    size_t next = 0;
    for (auto _ : state) {
        const float* src = material.data() + next * block_samples;
        block.assign(src, src + block_samples);
        lim.process(block, kChannels);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
        if (++next == blocks) next = 0;
    }
    const double audio_seconds =
        static_cast<double>(state.iterations()) * static_cast<double>(kBlockFrames) / kRate;
    state.counters["realtime_x"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
}

void BM_LimiterProgramStereo48k(benchmark::State& state) {
    NativeLimiter lim;
    lim.enabled = true;
    run_limiter(state, lim, program_material());
    static const double share = knee_share(program_material(), lim.threshold_db);
    state.counters["knee_pct"] = 100.0 * share;
}
BENCHMARK(BM_LimiterProgramStereo48k);

// Every frame above the threshold: the gain computer runs for each one.
void BM_LimiterHotStereo48k(benchmark::State& state) {
    static const std::vector<float> hot = [] {
        std::vector<float> out = program_material();
        for (float& x : out) x = (x >= 0.0f ? 1.2f : -1.2f) + 0.5f * x;
        return out;
    }();
    NativeLimiter lim;
    lim.enabled = true;
    run_limiter(state, lim, hot);
}
BENCHMARK(BM_LimiterHotStereo48k);

void BM_LimiterBypassStereo48k(benchmark::State& state) {
    NativeLimiter lim;
    lim.enabled = false;
    lim.drive_db = 3.0f;
    run_limiter(state, lim, program_material());
}
BENCHMARK(BM_LimiterBypassStereo48k);

// Each thread sends one value and takes one back, on one shared channel:
// with several threads every operation contends with the others.
void BM_ChannelTrySendTryReceivePair(benchmark::State& state) {
    static auto& ends =
        *new std::pair<Sender<uint64_t>, Receiver<uint64_t>>(make_channel<uint64_t>(200));
    Sender<uint64_t> tx = ends.first;
    Receiver<uint64_t> rx = ends.second;
    uint64_t value = static_cast<uint64_t>(state.thread_index());
    uint64_t out = 0;
    int64_t failed = 0;
    for (auto _ : state) {
        failed += tx.try_send(value) != SendStatus::ok;
        failed += rx.try_receive(out) != ReceiveStatus::ok;
        benchmark::DoNotOptimize(out);
    }
    // Wall time per operation over all threads together (seconds, shown as
    // "n" for nanoseconds).
    state.counters["time_per_op"] =
        benchmark::Counter(2.0 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["failed_ops"] = static_cast<double>(failed);
}
BENCHMARK(BM_ChannelTrySendTryReceivePair)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace kestrova
