// Test signals for loudness measurements, generated here rather than read
// from files: sines at a level in dBFS (peak amplitude 10^(dB/20), so a
// stereo 1 kHz sine at -23 dBFS measures -23 LUFS) and pink-ish noise; and
// walking a signal block by block, as the capture path delivers it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <vector>

namespace kestrova::test {

constexpr double kSilence = -std::numeric_limits<double>::infinity();

// Calls `each` with consecutive blocks of `block` samples (the last one
// shorter) of `samples`.
template <class T, class F>
void in_blocks(std::span<T> samples, size_t block, F each) {
    for (size_t at = 0; at < samples.size(); at += block) {
        each(samples.subspan(at, std::min(block, samples.size() - at)));
    }
}

// A stretch of the same sine on every channel (or silence at kSilence).
struct Tone {
    double seconds;
    double dbfs;
};

// Tones one after the other, interleaved over `channels`, the sine's phase
// running on across them.
inline std::vector<float> tone_sequence(const std::vector<Tone>& tones, unsigned channels,
                                        double rate = 48000.0, double hz = 1000.0) {
    std::vector<float> out;
    size_t n = 0;
    for (const Tone& t : tones) {
        const auto frames = static_cast<size_t>(std::llround(t.seconds * rate));
        const double amplitude = std::pow(10.0, t.dbfs / 20.0);
        for (size_t f = 0; f < frames; ++f, ++n) {
            const double v =
                amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / rate);
            for (unsigned c = 0; c < channels; ++c) out.push_back(static_cast<float>(v));
        }
    }
    return out;
}

// One sine with a level per channel, starting at `phase_deg`.
inline std::vector<float> sine(double seconds, const std::vector<double>& channel_dbfs,
                               double rate = 48000.0, double hz = 1000.0, double phase_deg = 0.0) {
    const auto frames = static_cast<size_t>(std::llround(seconds * rate));
    const auto channels = channel_dbfs.size();
    std::vector<float> out(frames * channels);
    for (size_t f = 0; f < frames; ++f) {
        const double s = std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(f) / rate +
                                  phase_deg * std::numbers::pi / 180.0);
        for (size_t c = 0; c < channels; ++c) {
            out[f * channels + c] = static_cast<float>(std::pow(10.0, channel_dbfs[c] / 20.0) * s);
        }
    }
    return out;
}

// Pink-ish noise (white noise through a -3 dB/octave filter), independent
// per channel, at an arbitrary level: scale it to the loudness wanted.
class PinkNoise {
  public:
    explicit PinkNoise(uint32_t seed) : rng_(seed) {}

    float next(unsigned channel) {
        double* b = state_[channel % 8];
        const double white = unit_(rng_);
        b[0] = 0.99886 * b[0] + white * 0.0555179;
        b[1] = 0.99332 * b[1] + white * 0.0750759;
        b[2] = 0.96900 * b[2] + white * 0.1538520;
        b[3] = 0.86650 * b[3] + white * 0.3104856;
        b[4] = 0.55000 * b[4] + white * 0.5329522;
        b[5] = -0.7616 * b[5] - white * 0.0168980;
        const double pink = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + white * 0.5362;
        b[6] = white * 0.115926;
        return static_cast<float>(pink * 0.11);
    }

  private:
    std::mt19937 rng_;
    std::uniform_real_distribution<double> unit_{-1.0, 1.0};
    double state_[8][7] = {};
};

}  // namespace kestrova::test
