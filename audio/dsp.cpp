#include "audio/dsp.h"

#include <cmath>

namespace kestrova {

void NativeLimiter::process(std::span<float> block, unsigned channels) {
    if (block.empty() || channels == 0) return;

    const float drive = std::pow(10.0f, drive_db / 20.0f);
    for (float& x : block) x *= drive;

    const size_t frames = block.size() / channels;

    const float n_real = (lookahead_ms / 1000.0f) * sample_rate;
    const size_t n = (n_real > 0.0f) ? static_cast<size_t>(n_real) : 0;  // NaN compares false
    size_t length = n * channels;
    if (length < channels) length = channels;
    if (delay_line.size() != length) {
        delay_line.resize(length, 0.0f);
        write_pos = 0;
    }

    if (!enabled) {
        envelope = 0.0f;
        gain = 1.0f;
        if (channels > block.size()) return;
        for (size_t i = 0; i < frames * channels; ++i) {
            delay_line[write_pos] = block[i];
            if (++write_pos == length) write_pos = 0;
        }
        return;
    }

    const float fs_eff = (sample_rate >= 8000.0f) ? sample_rate : 8000.0f;  // NaN gives 8000
    const float smooth = std::exp(-1.0f / (0.003f * fs_eff));
    if (channels > block.size()) return;

    const float attack = (attack_ms >= 0.1f) ? attack_ms : 0.1f;
    const float release = (release_ms >= 1.0f) ? release_ms : 1.0f;
    const float a = -1.0f / ((attack / 1000.0f) * fs_eff);
    const float r = -1.0f / ((release / 1000.0f) * fs_eff);
    const float low = threshold_db - 3.0f;
    const float high = threshold_db + 3.0f;

    for (size_t f = 0; f < frames; ++f) {
        float* frame = block.data() + f * channels;
        float p = 0.0f;
        for (unsigned c = 0; c < channels; ++c) {
            const float mag = std::fabs(frame[c]);
            p = ((mag > p) ? mag : p) * 1.02f;  // a NaN sample loses the comparison
        }
        const float k = (p > envelope) ? std::exp(a) : std::exp(r);
        envelope = p * (1.0f - k) + envelope * k;
        const float level = (envelope > 1e-10f) ? 20.0f * std::log10(envelope) : -100.0f;
        float gain_db;
        if (low > level) {
            gain_db = 0.0f;
        } else if (level > high) {
            gain_db = threshold_db - level;
        } else {
            const float over = level - threshold_db + 3.0f;
            gain_db = -(over * over) / 12.0f;
        }
        const float target = std::pow(10.0f, gain_db / 20.0f);
        gain = target * (1.0f - smooth) + gain * smooth;
        for (unsigned c = 0; c < channels; ++c) {
            const float y = delay_line[write_pos];
            delay_line[write_pos] = frame[c];
            if (++write_pos == length) write_pos = 0;
            float out = y * gain;
            if (out > 1.0f) out = 1.0f;
            if (out < -1.0f) out = -1.0f;
            frame[c] = out;
        }
    }
}

}  // namespace kestrova
