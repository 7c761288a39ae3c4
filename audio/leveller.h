// Leveller: a slow gain that brings the programme toward a target loudness,
// for the capture path between the input gain and the limiter
// (NativeLimiter::apply_input_gain, Leveller::process, NativeLimiter::limit).
//
// It measures the loudness itself, K-weighted as ITU-R BS.1770 says, in
// 400 ms blocks every 100 ms (as a momentary meter). Blocks that pass two
// gates feed a running estimate of the programme's loudness (an average of
// their power over about kEstimateSeconds); the gain then moves toward
// target - estimate, within +max_boost_db and -max_cut_db, with a time
// constant of kGainSeconds, and is ramped sample by sample across each
// 100 ms so that it never steps.
//
// The gates keep pauses from being pulled up: a block under kAbsoluteGateLufs
// (silence, hum, a faded-out end) or more than kRelativeGateLu under the
// estimate (a speech pause with room tone, a quiet passage) changes neither
// the estimate nor the gain, which holds where it was. Only when the
// programme stays that far under the estimate for kHoldSeconds in a row is
// it taken as the programme's new level and followed.
//
// A plain value with no heap storage: copying it copies the whole state, so
// it can travel through a channel like NativeLimiter. process() runs on the
// capture thread: no locks, no allocation, no system calls, a fixed cost per
// sample (two K-weighting sections per measured channel, one multiply) and a
// few exp/log per 100 ms. The output depends only on the samples and the
// settings, never on how the stream is split into blocks. Not thread-safe:
// one owner.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/k_weighting.h"

namespace kestrova {

struct Leveller {
    // The operator's settings.
    bool enabled = false;
    float target_lufs = -16.0f;
    float max_boost_db = 12.0f;  // how far the gain may rise above 0 dB
    float max_cut_db = 12.0f;    // how far it may fall below 0 dB

    static constexpr double kEstimateSeconds = 3.0;
    static constexpr double kGainSeconds = 3.0;
    static constexpr double kAbsoluteGateLufs = -50.0;
    static constexpr double kRelativeGateLu = 10.0;
    static constexpr double kHoldSeconds = 15.0;
    // Channels measured (later ones are only gained; see channel_weight).
    static constexpr unsigned kMeasuredChannels = 8;

    // The gain now applied, dB, for display. 0 while off.
    float gain_db = 0.0f;

    // Applies the gain to the whole frames of the interleaved block in place
    // (a trailing partial frame gets the current gain and is not measured).
    // While off, and once a switch-off has ramped the gain back to 0 dB, the
    // block is left untouched, bit for bit. A rate or channel count other
    // than the last block's starts the measurement anew (the gain stays).
    void process(std::span<float> block, unsigned channels, float sample_rate);

    // Takes the operator's settings from `handed` and keeps the running
    // state (estimate and gain), so a change of target glides there.
    void adopt_settings(const Leveller& handed);

    // The processing state.
    struct Section {
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    };
    struct ChannelFilter {
        Section shelf;
        Section highpass;
    };
    KWeighting k_weighting_coefficients;
    std::array<ChannelFilter, kMeasuredChannels> filters{};
    std::array<float, kMeasuredChannels> weights{};
    unsigned prepared_channels = 0;  // 0: nothing prepared yet
    float prepared_rate = 0.0f;
    uint32_t hop_frames = 0;                  // frames in 100 ms
    uint32_t frames_in_hop = 0;               // of the hop being measured
    double hop_power = 0.0;                   // weighted sum of squares so far in this hop
    std::array<double, 4> hop_mean_square{};  // the last four hops: one 400 ms block
    unsigned hops_seen = 0;                   // up to 4
    unsigned next_hop = 0;                    // slot of hop_mean_square to fill next
    double estimate_power = 0.0;              // 0: no estimate yet
    uint32_t quiet_hops = 0;                  // consecutive blocks under the relative gate
    double estimate_coefficient = 0.0;        // per hop
    double gain_coefficient = 0.0;            // per hop
    float gain = 1.0f;                        // linear gain of the next frame
    float gain_step = 0.0f;                   // added per frame across the hop
    float hop_end_gain = 1.0f;                // where the ramp ends
};

}  // namespace kestrova
