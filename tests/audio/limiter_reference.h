// The limiter's algorithm written out literally, one step per line, with no
// shortcut: one exp, one log10 and one pow per frame, one modulo-free ring
// step per sample. NativeLimiter::process must match it bit for bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "audio/dsp.h"

// Plain float arithmetic: no fused multiply-add, as in the limiter itself.
// Whatever includes this is compiled with -ffp-contract=off (see
// tests/audio/CMakeLists.txt).

namespace kestrova {

// Scales the whole block by the drive, refits the delay line to the current settings, then either
// feeds that line in bypass or limits frame by frame: peak, envelope, level, gain curve, smoothed
// gain, delayed output. The delay line, write position, envelope and gain live in lim and carry
// over between calls. Samples after the last whole frame get only the drive.
inline void reference_process(NativeLimiter& lim, std::span<float> block, unsigned channels) {
    if (block.empty() || channels == 0) return;

    const float d = std::pow(10.0f, lim.drive_db / 20.0f);
    for (size_t i = 0; i < block.size(); ++i) block[i] = block[i] * d;

    const size_t frames = block.size() / channels;

    const float n_float = (lim.lookahead_ms / 1000.0f) * lim.sample_rate;
    size_t n = 0;
    // Truncates: 2.5 ms at 44100 Hz is 110.25 frames, so 110. A NaN or negative product leaves n
    // at 0.
    if (n_float > 0.0f) n = static_cast<size_t>(n_float);
    size_t length = n * channels;
    // At least one frame, so write_pos always has a slot to index.
    if (length < channels) length = channels;
    if (lim.delay_line.size() != length) {
        lim.delay_line.resize(length, 0.0f);
        // The old position could lie past the end of a shortened line.
        lim.write_pos = 0;
    }

    if (!lim.enabled) {
        lim.envelope = 0.0f;
        lim.gain = 1.0f;
        if (channels > block.size()) return;
        for (size_t i = 0; i < frames * channels; ++i) {
            lim.delay_line[lim.write_pos] = block[i];
            lim.write_pos = lim.write_pos + 1;
            if (lim.write_pos == length) lim.write_pos = 0;
        }
        return;
    }

    float fs = lim.sample_rate;
    // Negated so that NaN also becomes 8000; the length above used the raw rate.
    if (!(fs >= 8000.0f)) fs = 8000.0f;
    const float s = std::exp(-1.0f / (0.003f * fs));
    if (channels > block.size()) return;

    float attack_ms = lim.attack_ms;
    if (!(attack_ms >= 0.1f)) attack_ms = 0.1f;
    float release_ms = lim.release_ms;
    if (!(release_ms >= 1.0f)) release_ms = 1.0f;
    const float a = -1.0f / ((attack_ms / 1000.0f) * fs);
    const float r = -1.0f / ((release_ms / 1000.0f) * fs);
    const float low = lim.threshold_db - 3.0f;
    const float high = lim.threshold_db + 3.0f;

    for (size_t f = 0; f < frames; ++f) {
        float p = 0.0f;
        for (unsigned c = 0; c < channels; ++c) {
            const float x = block[f * channels + c];
            const float mag = std::fabs(x);
            float larger = p;
            if (mag > p) larger = mag;  // false for NaN: the sample is ignored
            // Scaling inside the loop compounds: stereo 0.5 and 0 gives 0.5 * 1.02 * 1.02 =
            // 0.5202.
            p = larger * 1.02f;
        }

        float k;
        if (p > lim.envelope) {
            k = std::exp(a);
        } else {
            k = std::exp(r);
        }
        lim.envelope = p * (1.0f - k) + lim.envelope * k;

        float level;
        if (lim.envelope > 1e-10f) {
            level = 20.0f * std::log10(lim.envelope);
        } else {
            level = -100.0f;
        }

        float gain_db;
        if (low > level) {
            gain_db = 0.0f;
        } else if (level > high) {
            gain_db = lim.threshold_db - level;
        } else {
            // Meets both neighbours: 0 dB at low, -36 / 12 = -3 dB at high. With threshold -1 and
            // level 0.172 it gives -(4.172 squared) / 12, about -1.45 dB.
            gain_db =
                -((level - lim.threshold_db + 3.0f) * (level - lim.threshold_db + 3.0f)) / 12.0f;
        }

        const float t = std::pow(10.0f, gain_db / 20.0f);
        lim.gain = t * (1.0f - s) + lim.gain * s;

        for (unsigned c = 0; c < channels; ++c) {
            const size_t i = f * channels + c;
            const float x = block[i];
            // Read before the overwrite, this slot holds the oldest sample, so the gain reacts
            // ahead of the peak.
            const float y = lim.delay_line[lim.write_pos];
            lim.delay_line[lim.write_pos] = x;
            lim.write_pos = lim.write_pos + 1;
            if (lim.write_pos == length) lim.write_pos = 0;
            float out = y * lim.gain;
            // NaN fails both comparisons and passes through.
            if (out > 1.0f) out = 1.0f;
            if (out < -1.0f) out = -1.0f;
            block[i] = out;
        }
    }
}

}  // namespace kestrova
