// NativeLimiter: input gain plus a feed-forward lookahead peak limiter with a
// soft knee, channel-linked, all in 32-bit float. A plain value: copying it
// copies the whole processing state, the delay line included.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kestrova {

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

    NativeLimiter() = default;

    // The input gain as the factor each sample is multiplied by. The capture
    // path meters its input with the same factor, so both read it here.
    float input_gain() const;

    // Applies the input gain to every sample and, when enabled, limits the
    // whole frames of the interleaved block in place. Allocates only when the
    // delay length grows past the delay line's capacity: a limiter adopted by
    // copy-assignment keeps the storage of the one it replaces, so the
    // capture thread can take hand-overs without allocating. Real-time safe
    // otherwise (no locks, no system calls). Not thread-safe: one owner.
    void process(std::span<float> block, unsigned channels);

    // Takes the operator's settings from `handed` (enabled, input gain,
    // threshold, attack, release) and keeps the running state: delay line
    // contents and position, envelope and gain. Swapping the state as well
    // would put a lookahead of silence and an unsmoothed gain on air at every
    // settings change; the state restarts only when process() finds a new
    // delay length. Never allocates.
    void adopt_settings(const NativeLimiter& handed);
};

}  // namespace kestrova
