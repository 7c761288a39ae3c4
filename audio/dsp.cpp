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
//
// The true-peak detector (NativeLimiter::true_peak) has no such reference:
// it changes what the detector sees, and with it off none of its code runs.

namespace kestrova {
namespace {

using Vec4 = float __attribute__((vector_size(16)));

void multiply_all(float* samples, size_t count, float drive) {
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

// True peak: 4x oversampling as ITU-R BS.1770 Annex 2 describes. The three
// points between two samples (a quarter, a half and three quarters of the
// way) are interpolated from the 16 samples around them by windowed sincs
// (Kaiser, beta 4.5), each scaled to unity gain at DC: within 0.05 dB up to
// 16 kHz at 48 kHz, 0.2 dB at 20 kHz. Each channel keeps its last 16 samples
// twice over in a ring of 32, so the 16 in time order are always contiguous.
constexpr unsigned kTruePeakTaps = 16;
constexpr unsigned kTruePeakPoints = 3;
// The points lie between the samples this many frames back and the one
// after: the detector sees them that late, well within the lookahead.
constexpr unsigned kTruePeakDelay = kTruePeakTaps / 2;

struct TruePeakFilter {
    alignas(16) float taps[kTruePeakPoints][kTruePeakTaps];
};

double bessel_i0(double x) {
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

TruePeakFilter design_true_peak_filter() {
    constexpr double kBeta = 4.5;
    constexpr double kPi = 3.14159265358979323846;
    TruePeakFilter filter{};
    for (unsigned point = 0; point < kTruePeakPoints; ++point) {
        const double offset = (point + 1) / 4.0;
        double taps[kTruePeakTaps];
        double sum = 0.0;
        for (unsigned i = 0; i < kTruePeakTaps; ++i) {
            // Tap i reads the sample (kTruePeakDelay - 1 - i) frames before
            // the interpolated point's left neighbour.
            const double t = static_cast<double>(i) - (kTruePeakDelay - 1) - offset;
            const double sinc = std::sin(kPi * t) / (kPi * t);
            const double u = t / kTruePeakDelay;
            taps[i] = sinc * bessel_i0(kBeta * std::sqrt(1.0 - u * u)) / bessel_i0(kBeta);
            sum += taps[i];
        }
        for (unsigned i = 0; i < kTruePeakTaps; ++i) {
            filter.taps[point][i] = static_cast<float>(taps[i] / sum);
        }
    }
    return filter;
}

// Made before main: the capture thread only reads it.
const TruePeakFilter kTruePeakFilter = design_true_peak_filter();

float dot16(const float* samples, const float* taps) {
    Vec4 sum = {0.0f, 0.0f, 0.0f, 0.0f};
    for (unsigned i = 0; i < kTruePeakTaps; i += 4) {
        Vec4 a, b;
        std::memcpy(&a, samples + i, sizeof a);
        std::memcpy(&b, taps + i, sizeof b);
        sum += a * b;
    }
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

// The detector's input for one frame in true-peak mode: per channel the
// larger of the new sample's magnitude and the three oversampled points',
// chained over the channels with the factor 1.02 as the sample-peak
// detector chains the sample magnitudes. NaN is ignored as there.
float true_peak_of_frame(const float* x, unsigned channels, TruePeakState& tp) {
    const size_t pos = tp.history_pos;
    float p = 0.0f;
    for (unsigned c = 0; c < channels; ++c) {
        float* ring = tp.history.data() + size_t{c} * 2 * kTruePeakTaps;
        ring[pos] = x[c];
        ring[pos + kTruePeakTaps] = x[c];
        const float* recent = ring + pos + 1;  // the last 16 samples, oldest first
        float m = std::fabs(x[c]);
        for (unsigned point = 0; point < kTruePeakPoints; ++point) {
            const float a = std::fabs(dot16(recent, kTruePeakFilter.taps[point]));
            m = (a > m) ? a : m;
        }
        p = ((m > p) ? m : p) * 1.02f;
    }
    tp.history_pos = (pos + 1) % kTruePeakTaps;
    return p;
}

// The ceiling. A frame whose true peak p exceeds the threshold T requires a
// gain of at most T / p on the frames its peak is made of: itself and the
// kTruePeakDelay frames before it. Those leave the delay line between
// `ramp` and `delay` frames from now, so the ceiling's gain ramps linearly
// from 1 down to the required gain over the `ramp` frames before, and
// recovers afterwards at the limiter's release. The frame leaving now gets
// the lower of that gain and the envelope's.
struct Ceiling {
    float threshold;  // linear
    size_t ramp;      // frames between detecting a peak and its first frame leaving
    float release_k;
    float release_rest;

    float limit(float p, float envelope_gain, TruePeakState& tp) const {
        const size_t slots = tp.required.size();  // delay + 1: the frames still to leave
        tp.required_pos = (tp.required_pos + 1) % slots;
        const float required = (p > threshold) ? threshold / p : 1.0f;
        tp.required[tp.required_pos] = required;
        tp.frames_unrequired = (required < 1.0f) ? 0 : tp.frames_unrequired + 1;

        float gain = release_rest + tp.gain * release_k;
        if (tp.frames_unrequired < slots) {
            // Every frame still in the lookahead, by age: 0 is the newest.
            const size_t newest = tp.required_pos;
            for (size_t slot = 0; slot < slots; ++slot) {
                const size_t age = (slot <= newest) ? newest - slot : newest + slots - slot;
                gain = std::min(gain, allowed(tp.required[slot], age));
            }
        }
        tp.gain = gain;
        return std::min(envelope_gain, gain);
    }

    // The gain a frame of `age` that requires r allows on the frame leaving
    // now: r once its peak's frames are leaving, more the further they are.
    float allowed(float r, size_t age) const {
        if (r >= 1.0f || age >= ramp) return r;
        return r + (1.0f - r) * static_cast<float>(ramp - age) / static_cast<float>(ramp);
    }
};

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
        return next_gain_for_peak(peak<kChannels>(x, channels), k);
    }

    // The same from the detector's input p.
    float next_gain_for_peak(float p, const FrameLoop& k) {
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

// The frame's gain, from its sample peak, or from its true peak and the
// ceiling.
template <unsigned kChannels, bool kTruePeak>
inline float frame_gain(Detector& detector, const float* frame, unsigned channels,
                        const FrameLoop& k, const Ceiling* ceiling, NativeLimiter& lim) {
    if constexpr (kTruePeak) {
        const float p = true_peak_of_frame(frame, channels, lim.true_peak_state);
        return ceiling->limit(p, detector.next_gain_for_peak(p, k), lim.true_peak_state);
    } else {
        return detector.next_gain<kChannels>(frame, channels, k);
    }
}

// Limits whole frames in chunks: first the envelope and gain of every frame
// of the chunk (a serial chain), then delay and gain over all its samples.
template <unsigned kChannels, bool kTruePeak>
void limit_frames(NativeLimiter& lim, float* x, size_t frames, unsigned channels,
                  const FrameLoop& loop, const Ceiling* ceiling = nullptr) {
    const FrameLoop k = loop;  // a local copy stays in registers across the stores below
    if constexpr (kChannels != 0) channels = kChannels;
    constexpr size_t kChunkSamples = 1024;
    float sample_gain[kChunkSamples];
    Detector detector{lim.envelope, lim.gain};
    const size_t chunk_frames = kChunkSamples / channels;
    if (chunk_frames == 0) {
        // Frames wider than the chunk buffer: one frame at a time.
        for (size_t f = 0; f < frames; ++f, x += channels) {
            const float g = frame_gain<0, kTruePeak>(detector, x, channels, k, ceiling, lim);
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
                const float gain_now = frame_gain<kChannels, kTruePeak>(detector, x + f * channels,
                                                                        channels, k, ceiling, lim);
                for (unsigned c = 0; c < channels; ++c) *g++ = gain_now;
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
    true_peak = handed.true_peak;
    drive_db = handed.drive_db;
    threshold_db = handed.threshold_db;
    attack_ms = handed.attack_ms;
    release_ms = handed.release_ms;
}

void TruePeakState::reserve(size_t delay_frames, unsigned channels) {
    history.reserve(size_t{channels} * 2 * kTruePeakTaps);
    required.reserve(delay_frames + 1);
}

void NativeLimiter::process(std::span<float> block, unsigned channels) {
    if (block.empty() || channels == 0) return;
    apply_input_gain(block);
    limit(block, channels);
}

void NativeLimiter::apply_input_gain(std::span<float> block) const {
    multiply_all(block.data(), block.size(), input_gain());
}

void NativeLimiter::limit(std::span<float> block, unsigned channels) {
    if (block.empty() || channels == 0) return;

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
    const bool restart = delay_line.size() != length;
    if (restart) {
        delay_line.resize(length, 0.0f);  // within capacity: no allocation
        write_pos = 0;
    }
    // The true-peak state follows the delay line: it starts empty with it,
    // and is dropped whenever true peaks are not being detected.
    TruePeakState& tp = true_peak_state;
    if (enabled && true_peak) {
        const size_t history = size_t{channels} * 2 * kTruePeakTaps;
        if (restart || tp.history.size() != history) {
            tp.history.assign(history, 0.0f);  // within the reserve: no allocation
            tp.history_pos = 0;
            tp.required.assign(length / channels + 1, 1.0f);
            tp.required_pos = 0;
            tp.frames_unrequired = tp.required.size();
            tp.gain = 1.0f;
        }
    } else if (!tp.history.empty()) {
        tp.history.clear();
        tp.required.clear();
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

    if (true_peak) {
        const size_t delay = length / channels;
        const float release_k = std::exp(r);
        const Ceiling ceiling{std::pow(10.0f, threshold_db / 20.0f),
                              delay > kTruePeakDelay ? delay - kTruePeakDelay : 0, release_k,
                              1.0f - release_k};
        if (channels == 2) {
            limit_frames<2, true>(*this, block.data(), frames, 2, loop, &ceiling);
        } else {
            limit_frames<0, true>(*this, block.data(), frames, channels, loop, &ceiling);
        }
        return;
    }
    switch (channels) {
        case 1:
            limit_frames<1, false>(*this, block.data(), frames, 1, loop);
            break;
        case 2:
            limit_frames<2, false>(*this, block.data(), frames, 2, loop);
            break;
        default:
            limit_frames<0, false>(*this, block.data(), frames, channels, loop);
            break;
    }
}

}  // namespace kestrova
