#include "audio/loudness_meter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/k_weighting.h"

namespace kestrova {

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// The true peak is taken from the measurement that is never restarted: a
// restarted oversampler would read the audio after a reset as starting
// from silence, and ring at that false edge.
constexpr int kWindowMode = EBUR128_MODE_S | EBUR128_MODE_TRUE_PEAK;
constexpr int kProgrammeMode = EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_HISTOGRAM;

// The library's own map names L R C LFE Ls Rs; ours (k_weighting.h) also
// knows the layouts of four and five channels.
void map_channels(ebur128_state* st, unsigned channels) {
    for (unsigned c = 0; c < channels; ++c) {
        const float weight = channel_weight(c, channels);
        int type = EBUR128_UNUSED;
        if (weight == 1.0f) {
            type = EBUR128_CENTER;  // weight 1, whatever its name
        } else if (weight > 1.0f) {
            type = EBUR128_LEFT_SURROUND;
        }
        ebur128_set_channel(st, c, type);
    }
}

ebur128_state* open_state(unsigned channels, uint32_t sample_rate, int mode) {
    ebur128_state* st = ebur128_init(channels, sample_rate, mode);
    if (st) map_channels(st, channels);
    return st;
}

// A loudness as the library gives it, -infinity for silence; -infinity too
// when it cannot give one.
double loudness(int (*get)(ebur128_state*, double*), ebur128_state* st) {
    double value = kMinusInfinity;
    if (st == nullptr || get(st, &value) != EBUR128_SUCCESS) return kMinusInfinity;
    return value;
}

}  // namespace

struct LoudnessMeter::States {
    ebur128_state* window = nullptr;
    ebur128_state* programme = nullptr;

    States() = default;
    States(const States&) = delete;
    States& operator=(const States&) = delete;
    ~States() { close(); }

    void close() {
        if (window) ebur128_destroy(&window);
        if (programme) ebur128_destroy(&programme);
    }
};

LoudnessMeter::LoudnessMeter() : states_(std::make_unique<States>()) {}
LoudnessMeter::~LoudnessMeter() = default;
LoudnessMeter::LoudnessMeter(LoudnessMeter&&) noexcept = default;
LoudnessMeter& LoudnessMeter::operator=(LoudnessMeter&&) noexcept = default;

void LoudnessMeter::start(unsigned channels, uint32_t sample_rate) {
    states_->close();
    channels_ = channels;
    sample_rate_ = sample_rate;
    frames_since_reset_ = 0;
    true_peak_ = 0.0;
    partial_.clear();
    if (channels == 0 || sample_rate == 0) return;
    states_->window = open_state(channels, sample_rate, kWindowMode);
    states_->programme = open_state(channels, sample_rate, kProgrammeMode);
    if (!states_->window || !states_->programme) states_->close();
}

void LoudnessMeter::reset() {
    if (states_->programme) ebur128_destroy(&states_->programme);
    if (states_->window) states_->programme = open_state(channels_, sample_rate_, kProgrammeMode);
    frames_since_reset_ = 0;
    true_peak_ = 0.0;
}

void LoudnessMeter::measure(const float* frames, size_t count) {
    if (count == 0) return;
    // A NaN would stay in the filters' state for good: it is measured as 0.
    const size_t samples = count * channels_;
    if (!std::all_of(frames, frames + samples, [](float x) { return std::isfinite(x); })) {
        cleaned_.assign(frames, frames + samples);
        for (float& x : cleaned_) {
            if (!std::isfinite(x)) x = 0.0f;
        }
        frames = cleaned_.data();
    }
    ebur128_add_frames_float(states_->window, frames, count);
    if (states_->programme) ebur128_add_frames_float(states_->programme, frames, count);
    frames_since_reset_ += count;
    for (unsigned c = 0; c < channels_; ++c) {
        double peak = 0.0;
        if (ebur128_prev_true_peak(states_->window, c, &peak) == EBUR128_SUCCESS) {
            true_peak_ = std::max(true_peak_, peak);
        }
    }
}

void LoudnessMeter::add(std::span<const float> samples, unsigned channels, uint32_t sample_rate) {
    if (channels != channels_ || sample_rate != sample_rate_) start(channels, sample_rate);
    if (!states_->window) return;

    // Complete a frame left over from the previous block first.
    if (!partial_.empty()) {
        const size_t take = std::min(samples.size(), channels_ - partial_.size());
        partial_.insert(partial_.end(), samples.begin(), samples.begin() + take);
        samples = samples.subspan(take);
        if (partial_.size() < channels_) return;
        measure(partial_.data(), 1);
        partial_.clear();
    }
    const size_t whole = samples.size() / channels_;
    measure(samples.data(), whole);
    partial_.assign(samples.begin() + whole * channels_, samples.end());
}

LoudnessReading LoudnessMeter::reading() const {
    LoudnessReading r{kMinusInfinity, kMinusInfinity, kMinusInfinity, 0.0, kMinusInfinity, 0.0};
    ebur128_state* const window = states_->window;
    ebur128_state* const programme = states_->programme;
    if (!window) return r;
    r.momentary_lufs = loudness(ebur128_loudness_momentary, window);
    r.short_term_lufs = loudness(ebur128_loudness_shortterm, window);
    r.seconds = static_cast<double>(frames_since_reset_) / static_cast<double>(sample_rate_);
    r.true_peak_dbtp = true_peak_ > 0.0 ? 20.0 * std::log10(true_peak_) : kMinusInfinity;
    if (!programme) return r;
    r.integrated_lufs = loudness(ebur128_loudness_global, programme);
    double range = 0.0;
    if (ebur128_loudness_range(programme, &range) == EBUR128_SUCCESS && std::isfinite(range)) {
        r.range_lu = range;
    }
    return r;
}

}  // namespace kestrova
