// NativeLimiter: input gain plus a feed-forward lookahead peak limiter with a
// soft knee, channel-linked, all in 32-bit float. A plain value: copying it
// copies the whole processing state, the delay line included.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kestrova {

// What the true-peak detector and ceiling keep from block to block, while
// NativeLimiter::true_peak is on (empty otherwise).
struct TruePeakState {
    std::vector<float> history;    // the last samples of each channel, for the oversampling
    size_t history_pos = 0;        // slot of the next frame
    std::vector<float> required;   // per frame in the lookahead: the gain its true peak allows
    size_t required_pos = 0;       // slot of the newest frame
    size_t frames_unrequired = 0;  // since a frame last required less than unity
    float gain = 1.0f;             // the ceiling's own gain

    // Reserves what a lookahead of `delay_frames` frames of `channels` needs,
    // so that switching on never allocates.
    void reserve(size_t delay_frames, unsigned channels);
};

struct NativeLimiter {
    std::vector<float> delay_line;  // lookahead delay, interleaved samples
    size_t write_pos = 0;           // next slot of delay_line to read and overwrite
    float drive_db = 0.0f;          // input gain, dB
    float threshold_db = -1.0f;     // dBFS
    float attack_ms = 1.0f;
    float release_ms = 100.0f;
    float sample_rate = 48000.0f;  // Hz, set by the capture callback before each block
    float envelope = 0.0f;         // detector envelope, linear
    float gain = 1.0f;             // smoothed linear gain on the delayed signal
    float lookahead_ms = 2.5f;
    bool enabled = false;
    // The threshold applies to the true peak (4x oversampled, as ITU-R
    // BS.1770 Annex 2 describes) instead of the sample peak, and holds as a
    // ceiling: what the envelope's attack lets through is caught by a ramp
    // within the lookahead, so that a lossy encoder's input stays under it.
    // Travels with the hand-over like the other settings; settings.json does
    // not hold it.
    bool true_peak = false;
    TruePeakState true_peak_state;

    NativeLimiter() = default;

    // The input gain as the factor each sample is multiplied by. The capture
    // path meters its input with the same factor, so both read it here.
    float input_gain() const;

    // Applies the input gain to every sample and, when enabled, limits the
    // whole frames of the interleaved block in place: apply_input_gain, then
    // limit. Allocates only when the delay length grows past the delay line's
    // capacity (or, with `true_peak`, past what true_peak_state reserved): a
    // limiter adopted by copy-assignment keeps the storage of the one it
    // replaces, so the capture thread can take hand-overs without
    // allocating. Real-time safe otherwise (no locks, no system calls). Not
    // thread-safe: one owner.
    void process(std::span<float> block, unsigned channels);

    // The two halves of process(), for a processor that goes between them
    // (the leveller): every sample times input_gain(); then the limiter
    // proper, which does nothing for an empty block or zero channels.
    void apply_input_gain(std::span<float> block) const;
    void limit(std::span<float> block, unsigned channels);

    // Takes the operator's settings from `handed` (enabled, true peak, input
    // gain, threshold, attack, release) and keeps the running state: delay
    // line contents and position, envelope and gain. Swapping the state as
    // well would put a lookahead of silence and an unsmoothed gain on air at
    // every settings change; the state restarts only when limit() finds a
    // new delay length. Never allocates.
    void adopt_settings(const NativeLimiter& handed);
};

}  // namespace kestrova
