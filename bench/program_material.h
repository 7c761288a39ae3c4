// Program-like test material shared by the benchmarks.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace kestrova::bench {

// Twenty seconds of music-like stereo: most of it well under the -1 dB
// threshold, louder passages whose peaks reach into the knee, and short
// bursts up to about +6 dBFS that the limiter has to pull down.
inline const std::vector<float>& program_material() {
    static const std::vector<float> samples = [] {
        std::mt19937 rng(2024);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        const size_t frames = static_cast<size_t>(48000.0f) * 20;
        std::vector<float> out(frames * 2u);
        int burst_left = 0;
        float burst_gain = 1.0f;
        for (size_t f = 0; f < frames; ++f) {
            const auto t = static_cast<float>(f);
            float level = 0.09f * (1.0f + 0.8f * std::sin(t * 3.1e-5f));  // phrases
            if (burst_left == 0 && unit(rng) < 1.0f / 24000.0f) {
                burst_left = 2400 + static_cast<int>(unit(rng) * 9600.0f);  // 50 to 250 ms
                burst_gain = 2.0f + unit(rng) * 5.0f;
            }
            if (burst_left > 0) {
                --burst_left;
                level *= burst_gain;
            }
            for (unsigned c = 0; c < 2u; ++c) {
                const float ph = t * (0.0571f + 0.003f * static_cast<float>(c));
                const float tone = std::sin(ph) + 0.5f * std::sin(ph * 2.37f) +
                                   0.3f * std::sin(ph * 5.11f);
                out[f * 2u + c] = level * (0.6f * tone + 0.4f * (2.0f * unit(rng) - 1.0f));
            }
        }
        return out;
    }();
    return samples;
}

}  // namespace kestrova::bench
