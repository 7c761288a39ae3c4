#include "audio/dsp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Speed without changing a single output bit. Every shortcut below computes
// exactly the float operations of the plain per-frame algorithm, or skips
// work whose result is known exactly:
// - exp(attack) and exp(release) depend only on the block's parameters, so
//   they are computed once per block: the same input gives the same float.
// - Both envelope candidates (attack and release) are computed and one is
//   picked, which shortens the frame-to-frame dependency chain; each is the
//   same p * (1 - k) + envelope * k as before.
// - Below the knee the gain computer gives 0 dB and pow(10, 0 / 20) is
//   exactly 1, so log10 and pow are skipped while the envelope is under a
//   bound that lies 0.01 dB below the knee, far more than the rounding of
//   log10f. Envelopes at or above the bound take the exact computation, as
//   does a repeat of the previous frame's envelope (reusing its result).
// - The input gain runs over the block in vector registers: a lane-wise
//   multiply rounds exactly like the scalar one.
// Built without -ffast-math, and in ISO mode, so GCC contracts no a * b + c
// into a fused multiply-add.

namespace kestrova {
namespace {

using Vec4 = float __attribute__((vector_size(16)));

void apply_input_gain(float* samples, size_t count, float drive) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        Vec4 a, b;
        std::memcpy(&a, samples + i, sizeof a);
        std::memcpy(&b, samples + i + 4, sizeof b);
        a *= drive;
        b *= drive;
        std::memcpy(samples + i, &a, sizeof a);
        std::memcpy(samples + i + 4, &b, sizeof b);
    }
    for (; i < count; ++i) samples[i] *= drive;
}

// Writes `count` samples into the ring at `pos`, wrapping at its end, as one
// sample at a time would; only the last ring-length samples can survive.
void write_ring(std::vector<float>& ring, size_t& pos, const float* samples, size_t count) {
    const size_t length = ring.size();
    if (count >= length) {
        samples += count - length;
        pos = (pos + (count - length)) % length;
        count = length;
    }
    while (count > 0) {
        const size_t run = std::min(count, length - pos);
        std::memcpy(ring.data() + pos, samples, run * sizeof(float));
        samples += run;
        count -= run;
        pos += run;
        if (pos == length) pos = 0;
    }
}

// Envelopes below this bound certainly give a level under the knee's low
// end (so the target gain is exactly 1); 0 when no envelope can be proven so.
float quiet_envelope_bound(float low) {
    // An envelope at or below 1e-10 reads as -100 dB, which must stay under low.
    if (!(low > -99.0f)) return 0.0f;
    return static_cast<float>(std::pow(10.0, (static_cast<double>(low) - 0.01) / 20.0));
}

struct GainComputer {
    float threshold_db;
    float low;
    float high;

    float target_gain(float envelope) const {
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
        return std::pow(10.0f, gain_db / 20.0f);
    }
};

struct FrameLoop {
    float attack_k;
    float release_k;
    float smooth;
    float quiet_bound;
    GainComputer computer;
};

// kChannels is the channel count when known at compile time, 0 otherwise.
template <unsigned kChannels>
void limit_frames(NativeLimiter& lim, float* x, size_t frames, unsigned runtime_channels,
                  const FrameLoop& k) {
    const unsigned channels = kChannels != 0 ? kChannels : runtime_channels;
    const float one_minus_attack = 1.0f - k.attack_k;
    const float one_minus_release = 1.0f - k.release_k;
    const float one_minus_smooth = 1.0f - k.smooth;
    float* const ring = lim.delay_line.data();
    const size_t length = lim.delay_line.size();
    size_t pos = lim.write_pos;
    float envelope = lim.envelope;
    float gain = lim.gain;
    float memo_envelope = std::nanf("");
    float memo_target = 1.0f;

    for (size_t f = 0; f < frames; ++f, x += channels) {
        float p = 0.0f;
        for (unsigned c = 0; c < channels; ++c) {
            const float mag = std::fabs(x[c]);
            p = ((mag > p) ? mag : p) * 1.02f;  // a NaN sample loses the comparison
        }
        const float attacked = p * one_minus_attack + envelope * k.attack_k;
        const float released = p * one_minus_release + envelope * k.release_k;
        envelope = (p > envelope) ? attacked : released;

        float target = 1.0f;
        if (!(envelope < k.quiet_bound)) {
            if (envelope != memo_envelope) {
                memo_envelope = envelope;
                memo_target = k.computer.target_gain(envelope);
            }
            target = memo_target;
        }
        gain = target * one_minus_smooth + gain * k.smooth;

        for (unsigned c = 0; c < channels; ++c) {
            const float y = ring[pos];
            ring[pos] = x[c];
            if (++pos == length) pos = 0;
            float out = y * gain;
            if (out > 1.0f) out = 1.0f;
            if (out < -1.0f) out = -1.0f;
            x[c] = out;
        }
    }
    lim.write_pos = pos;
    lim.envelope = envelope;
    lim.gain = gain;
}

}  // namespace

void NativeLimiter::process(std::span<float> block, unsigned channels) {
    if (block.empty() || channels == 0) return;

    apply_input_gain(block.data(), block.size(), std::pow(10.0f, drive_db / 20.0f));

    const size_t frames = block.size() / channels;

    const float n_real = (lookahead_ms / 1000.0f) * sample_rate;
    const size_t n = (n_real > 0.0f) ? static_cast<size_t>(n_real) : 0;  // NaN compares false
    const size_t length = std::max<size_t>(n * channels, channels);
    if (delay_line.size() != length) {
        delay_line.resize(length, 0.0f);  // within capacity: no allocation
        write_pos = 0;
    }

    if (!enabled) {
        envelope = 0.0f;
        gain = 1.0f;
        if (channels > block.size()) return;
        write_ring(delay_line, write_pos, block.data(), frames * channels);
        return;
    }

    const float fs = (sample_rate >= 8000.0f) ? sample_rate : 8000.0f;  // NaN gives 8000
    const float smooth = std::exp(-1.0f / (0.003f * fs));
    if (channels > block.size()) return;

    const float attack = (attack_ms >= 0.1f) ? attack_ms : 0.1f;  // NaN gives the minimum
    const float release = (release_ms >= 1.0f) ? release_ms : 1.0f;
    const float a = -1.0f / ((attack / 1000.0f) * fs);
    const float r = -1.0f / ((release / 1000.0f) * fs);
    const float low = threshold_db - 3.0f;
    const float high = threshold_db + 3.0f;
    const FrameLoop loop{std::exp(a), std::exp(r), smooth, quiet_envelope_bound(low),
                         GainComputer{threshold_db, low, high}};

    switch (channels) {
        case 1:
            limit_frames<1>(*this, block.data(), frames, 1, loop);
            break;
        case 2:
            limit_frames<2>(*this, block.data(), frames, 2, loop);
            break;
        default:
            limit_frames<0>(*this, block.data(), frames, channels, loop);
            break;
    }
}

}  // namespace kestrova
