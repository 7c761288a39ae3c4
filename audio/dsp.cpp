#include "audio/dsp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Speed without changing a single output bit. Every shortcut below performs
// exactly the float operations of the plain per-frame algorithm, or skips
// work whose result is known exactly:
// - exp(attack), exp(release) and the 1 - k factors depend only on the
//   block's parameters, so they are computed once per block: the same inputs
//   give the same floats.
// - Below the knee the gain computer gives 0 dB and pow(10, 0 / 20) is
//   exactly 1, so log10 and pow are skipped while the envelope is under a
//   bound that lies 0.01 dB below the knee, far more than the rounding of
//   log10f. Envelopes at or above the bound take the exact computation, as
//   does a repeat of the previous frame's envelope (reusing its result).
// - Frames go in chunks: first the serial envelope and gain chain of every
//   frame, then delay, gain and clip over the chunk's samples, four at a time
//   between the ring's wrap points (lane-wise operations round exactly like
//   scalar ones). The input gain is vectorised the same way.
// Fused multiply-adds would round differently, so the build compiles this
// file with -ffp-contract=off (audio/CMakeLists.txt).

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
    // The same 1 - k the per-frame formula computes, worked out once.
    float attack_rest = 1.0f - attack_k;
    float release_rest = 1.0f - release_k;
    float smooth_rest = 1.0f - smooth;
};

// The per-frame state that carries from one frame to the next.
struct Detector {
    float envelope;
    float gain;
    float memo_envelope = std::numeric_limits<float>::quiet_NaN();
    float memo_target = 1.0f;

    // p = max(p, |x|) * 1.02 over the frame's samples; a NaN sample loses
    // the comparison and is ignored.
    template <unsigned kChannels>
    static float peak(const float* x, unsigned channels) {
        if constexpr (kChannels != 0) channels = kChannels;
#if defined(__SSE2__)
        // maxss(a, b) is exactly "(a > b) ? a : b". Written out, the first
        // comparison (against a constant 0) becomes a branch.
        const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        const __m128 factor = _mm_set_ss(1.02f);
        __m128 p = _mm_setzero_ps();
        for (unsigned c = 0; c < channels; ++c) {
            const __m128 mag = _mm_and_ps(_mm_load_ss(x + c), abs_mask);
            p = _mm_mul_ss(_mm_max_ss(mag, p), factor);
        }
        return _mm_cvtss_f32(p);
#else
        float p = 0.0f;
        for (unsigned c = 0; c < channels; ++c) {
            const float mag = std::fabs(x[c]);
            p = ((mag > p) ? mag : p) * 1.02f;
        }
        return p;
#endif
    }

    // Envelope and smoothed gain for one frame of (gained) input samples.
    template <unsigned kChannels>
    float next_gain(const float* x, unsigned channels, const FrameLoop& k) {
        if constexpr (kChannels != 0) channels = kChannels;
        const float p = peak<kChannels>(x, channels);
        // Branches, not selects: they predict well, and speculation keeps the
        // frame-to-frame chain at one multiply and one add. The usual cases
        // (release, below the knee) fall through.
        if (p > envelope) [[unlikely]] {
            envelope = p * k.attack_rest + envelope * k.attack_k;
        } else {
            envelope = p * k.release_rest + envelope * k.release_k;
        }
        float target = 1.0f;
        if (!(envelope < k.quiet_bound)) [[unlikely]] {
            if (envelope != memo_envelope) {
                memo_envelope = envelope;
                memo_target = k.computer.target_gain(envelope);
            }
            target = memo_target;
        }
        gain = target * k.smooth_rest + gain * k.smooth;
        return gain;
    }
};

inline float clip_unit(float x) {
    if (x > 1.0f) x = 1.0f;
    if (x < -1.0f) x = -1.0f;
    return x;  // NaN passes
}

inline Vec4 clip_unit(Vec4 x) {
    const Vec4 one = {1.0f, 1.0f, 1.0f, 1.0f};
#if defined(__SSE2__)
    // minps/maxps return their second operand when a lane is NaN, which is
    // exactly "(1 < x) ? 1 : x" and "(-1 > x) ? -1 : x".
    return _mm_max_ps(-one, _mm_min_ps(one, x));
#else
    x = (x > one) ? one : x;
    return (x < -one) ? -one : x;
#endif
}

// Sends `count` samples through the delay ring and applies each sample's
// gain: out = clip(delayed * gain), elementwise, so it runs in vector
// registers between the ring's wrap points.
void delay_and_apply(float* x, const float* sample_gain, size_t count, NativeLimiter& lim) {
    float* const ring = lim.delay_line.data();
    const size_t length = lim.delay_line.size();
    size_t pos = lim.write_pos;
    while (count > 0) {
        const size_t run = std::min(count, length - pos);
        float* const r = ring + pos;
        size_t i = 0;
        for (; i + 4 <= run; i += 4) {
            Vec4 delayed, in, g;
            std::memcpy(&delayed, r + i, sizeof delayed);
            std::memcpy(&in, x + i, sizeof in);
            std::memcpy(&g, sample_gain + i, sizeof g);
            std::memcpy(r + i, &in, sizeof in);
            const Vec4 out = clip_unit(delayed * g);
            std::memcpy(x + i, &out, sizeof out);
        }
        for (; i < run; ++i) {
            const float delayed = r[i];
            r[i] = x[i];
            x[i] = clip_unit(delayed * sample_gain[i]);
        }
        x += run;
        sample_gain += run;
        count -= run;
        pos += run;
        if (pos == length) pos = 0;
    }
    lim.write_pos = pos;
}

// Limits whole frames in chunks: first the envelope and gain of every frame
// of the chunk (a serial chain), then delay and gain over all its samples.
template <unsigned kChannels>
void limit_frames(NativeLimiter& lim, float* x, size_t frames, unsigned channels,
                  const FrameLoop& loop) {
    const FrameLoop k = loop;  // a local copy stays in registers across the stores below
    if constexpr (kChannels != 0) channels = kChannels;
    constexpr size_t kChunkSamples = 1024;
    float sample_gain[kChunkSamples];
    Detector detector{lim.envelope, lim.gain};
    const size_t chunk_frames = kChunkSamples / channels;
    if (chunk_frames == 0) {
        // Frames wider than the chunk buffer: one frame at a time.
        for (size_t f = 0; f < frames; ++f, x += channels) {
            const float g = detector.next_gain<0>(x, channels, k);
            for (size_t done = 0; done < channels; done += kChunkSamples) {
                const size_t n = std::min<size_t>(kChunkSamples, channels - done);
                std::fill_n(sample_gain, n, g);
                delay_and_apply(x + done, sample_gain, n, lim);
            }
        }
    } else {
        while (frames > 0) {
            const size_t n = std::min(frames, chunk_frames);
            float* g = sample_gain;
#pragma GCC unroll 4
            for (size_t f = 0; f < n; ++f) {
                const float frame_gain =
                    detector.next_gain<kChannels>(x + f * channels, channels, k);
                for (unsigned c = 0; c < channels; ++c) *g++ = frame_gain;
            }
            delay_and_apply(x, sample_gain, n * channels, lim);
            x += n * channels;
            frames -= n;
        }
    }
    lim.envelope = detector.envelope;
    lim.gain = detector.gain;
}

}  // namespace

float NativeLimiter::input_gain() const {
    return std::pow(10.0f, drive_db / 20.0f);
}

void NativeLimiter::adopt_settings(const NativeLimiter& handed) {
    enabled = handed.enabled;
    drive_db = handed.drive_db;
    threshold_db = handed.threshold_db;
    attack_ms = handed.attack_ms;
    release_ms = handed.release_ms;
}

void NativeLimiter::process(std::span<float> block, unsigned channels) {
    if (block.empty() || channels == 0) return;

    apply_input_gain(block.data(), block.size(), input_gain());

    const size_t frames = block.size() / channels;

    // Capped far beyond any lookahead in use (about 22 s at 48 kHz): an absurd
    // rate must neither overflow the conversion nor make the audio thread
    // allocate gigabytes.
    constexpr float kMaxDelayFrames = 1048576.0f;
    const float n_real = (lookahead_ms / 1000.0f) * sample_rate;
    const size_t n = (n_real > 0.0f)  // NaN compares false
                         ? static_cast<size_t>(std::min(n_real, kMaxDelayFrames))
                         : 0;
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
