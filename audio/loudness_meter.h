// A loudness meter after EBU R128: momentary (400 ms) and short-term (3 s)
// loudness, integrated loudness (gated as ITU-R BS.1770-4 says) and
// loudness range (EBU Tech 3342) since the last reset, and the highest true
// peak since then (4x oversampled; 2x from 96 kHz, none from 192 kHz).
//
// Threads: one thread owns a LoudnessMeter and makes every call on it
// (feeding, reading, resetting). That is meant to be a thread of its own,
// fed copies of the blocks that go to the encoder: adding audio filters and
// oversamples every sample and allocates now and then, which the capture
// callback must not do. A reading
// is a plain value, for that thread to send on to whoever shows it.
//
// Memory stays bounded however long it runs: the integrated value and the
// range are computed from histograms of block loudness (0.1 dB steps), not
// from a list of every block since the reset.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kestrova {

struct LoudnessReading {
    // -infinity where the audio measured is silence (or there is none yet).
    double momentary_lufs;
    double short_term_lufs;
    double integrated_lufs;  // since the last reset; -infinity until a block passes the gates
    double range_lu;         // since the last reset; 0 until there is a range to measure
    double true_peak_dbtp;   // highest since the last reset, over all channels
    double seconds;          // audio measured since the last reset
};

class LoudnessMeter {
  public:
    LoudnessMeter();
    ~LoudnessMeter();
    // A moved-from meter may only be destroyed or assigned to.
    LoudnessMeter(LoudnessMeter&&) noexcept;
    LoudnessMeter& operator=(LoudnessMeter&&) noexcept;

    // Measures interleaved samples at `sample_rate` Hz. Blocks may have any
    // length: a trailing partial frame waits for the rest of its frame in the
    // next block. A rate or channel count other than the last block's starts
    // the meter anew (as a reset, and the momentary and short-term windows
    // empty). NaN and infinite samples count as silence. With zero channels
    // or a rate the meter cannot work at, nothing is measured until a block
    // comes with a usable format.
    void add(std::span<const float> samples, unsigned channels, uint32_t sample_rate);

    // Starts the integrated value, the range, the true peak and `seconds`
    // again from now; the momentary and short-term windows go on.
    void reset();

    // Sums the momentary and short-term windows afresh (the library keeps
    // no running sums), so it costs about as much as adding 30 ms of audio:
    // take one per display update, not one per block.
    LoudnessReading reading() const;

    unsigned channels() const { return channels_; }
    uint32_t sample_rate() const { return sample_rate_; }

  private:
    void start(unsigned channels, uint32_t sample_rate);
    void measure(const float* frames, size_t count);

    // The library's two measurements of the same audio: the windows run on
    // in one while the other is started again at each reset.
    struct States;
    std::unique_ptr<States> states_;
    unsigned channels_ = 0;
    uint32_t sample_rate_ = 0;
    uint64_t frames_since_reset_ = 0;
    double true_peak_ = 0.0;      // linear, highest since the last reset
    std::vector<float> partial_;  // the samples of a frame not yet complete
    std::vector<float> cleaned_;  // a block with its NaN and infinities zeroed
};

}  // namespace kestrova
