#include "audio/leveller.h"

#include <algorithm>
#include <cmath>

namespace kestrova {

namespace {

constexpr double kHopSeconds = 0.1;
constexpr unsigned kHopsPerBlock = 4;  // 400 ms
constexpr uint32_t kHoldHops = static_cast<uint32_t>(Leveller::kHoldSeconds / kHopSeconds + 0.5);

// Rates the filters are designed for; others are taken as the nearest.
float usable_rate(float rate) {
    if (!(rate >= 8000.0f)) return 8000.0f;  // NaN too
    return std::min(rate, 768000.0f);
}

inline double filter(const Biquad& k, Leveller::Section& s, double x) {
    const double y = k.b0 * x + k.b1 * s.x1 + k.b2 * s.x2 - k.a1 * s.y1 - k.a2 * s.y2;
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

// A state decaying in silence would reach subnormal numbers, which are slow
// on most processors; far below anything audible it is simply zero.
void flush_tiny(Leveller::Section& s) {
    for (double* v : {&s.x1, &s.x2, &s.y1, &s.y2}) {
        if (std::fabs(*v) < 1e-20) *v = 0.0;
    }
}

void clear_measurement(Leveller& l) {
    l.filters = {};
    l.hop_power = 0.0;
    l.frames_in_hop = 0;
    l.hop_mean_square = {};
    l.hops_seen = 0;
    l.next_hop = 0;
    l.estimate_power = 0.0;
    l.quiet_hops = 0;
}

void prepare(Leveller& l, unsigned channels, float rate) {
    l.prepared_channels = channels;
    l.prepared_rate = rate;
    l.k_weighting_coefficients = k_weighting(rate);
    for (unsigned c = 0; c < Leveller::kMeasuredChannels; ++c) {
        l.weights[c] = channel_weight(c, channels);
    }
    l.hop_frames = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(rate * kHopSeconds)));
    l.estimate_coefficient = 1.0 - std::exp(-kHopSeconds / Leveller::kEstimateSeconds);
    l.gain_coefficient = 1.0 - std::exp(-kHopSeconds / Leveller::kGainSeconds);
    clear_measurement(l);
}

// Whether the 400 ms block just completed is programme to follow.
bool counts(Leveller& l, double block_lufs) {
    if (!(block_lufs >= Leveller::kAbsoluteGateLufs)) return false;
    if (l.estimate_power == 0.0) return true;
    if (block_lufs >= lufs_from_power(l.estimate_power) - Leveller::kRelativeGateLu) {
        l.quiet_hops = 0;
        return true;
    }
    // Quieter than the programme so far: a pause, unless it lasts.
    return ++l.quiet_hops > kHoldHops;
}

// Closes a hop: judges the block that ends with it, moves the estimate and
// the gain, and sets the ramp across the next hop.
void end_of_hop(Leveller& l) {
    l.hop_mean_square[l.next_hop] = l.hop_power / l.hop_frames;
    l.next_hop = (l.next_hop + 1) % kHopsPerBlock;
    l.hops_seen = std::min(l.hops_seen + 1, kHopsPerBlock);
    l.hop_power = 0.0;
    l.frames_in_hop = 0;
    for (auto& f : l.filters) {
        flush_tiny(f.shelf);
        flush_tiny(f.highpass);
    }

    double gain_db = l.gain_db;
    if (!l.enabled) {
        gain_db = 0.0;
    } else if (l.hops_seen == kHopsPerBlock) {
        double block_power = 0.0;
        for (double p : l.hop_mean_square) block_power += p;
        block_power /= kHopsPerBlock;
        if (counts(l, lufs_from_power(block_power))) {
            l.estimate_power =
                (l.estimate_power == 0.0)
                    ? block_power
                    : l.estimate_power + (block_power - l.estimate_power) * l.estimate_coefficient;
            const double boost = std::max(0.0f, l.max_boost_db);  // NaN gives 0
            const double cut = std::max(0.0f, l.max_cut_db);
            const double wanted = l.target_lufs - lufs_from_power(l.estimate_power);
            if (std::isfinite(wanted)) {
                gain_db += (std::clamp(wanted, -cut, boost) - gain_db) * l.gain_coefficient;
            }
        }
    }
    l.gain_db = static_cast<float>(gain_db);
    l.gain = l.hop_end_gain;
    l.hop_end_gain = static_cast<float>(std::pow(10.0, gain_db / 20.0));
    l.gain_step = (l.hop_end_gain - l.gain) / static_cast<float>(l.hop_frames);
}

}  // namespace

void Leveller::adopt_settings(const Leveller& handed) {
    enabled = handed.enabled;
    target_lufs = handed.target_lufs;
    max_boost_db = handed.max_boost_db;
    max_cut_db = handed.max_cut_db;
}

void Leveller::process(std::span<float> block, unsigned channels, float sample_rate) {
    if (block.empty() || channels == 0) return;
    if (!enabled && gain == 1.0f && hop_end_gain == 1.0f) {
        // Off and back at 0 dB: untouched, and a switch-on starts afresh.
        prepared_channels = 0;
        gain_step = 0.0f;
        gain_db = 0.0f;
        return;
    }
    const float rate = usable_rate(sample_rate);
    if (channels != prepared_channels || rate != prepared_rate) prepare(*this, channels, rate);

    const unsigned measured = std::min(channels, kMeasuredChannels);
    const size_t frames = block.size() / channels;
    float* x = block.data();
    for (size_t f = 0; f < frames; ++f, x += channels) {
        double power = 0.0;
        for (unsigned c = 0; c < measured; ++c) {
            const double in = std::isfinite(x[c]) ? x[c] : 0.0;  // a NaN would stay in the filter
            const double y = filter(k_weighting_coefficients.highpass, filters[c].highpass,
                                    filter(k_weighting_coefficients.shelf, filters[c].shelf, in));
            power += weights[c] * (y * y);
        }
        hop_power += power;
        for (unsigned c = 0; c < channels; ++c) x[c] *= gain;
        gain += gain_step;
        if (++frames_in_hop == hop_frames) end_of_hop(*this);
    }
    for (size_t i = frames * channels; i < block.size(); ++i) block[i] *= gain;
}

}  // namespace kestrova
