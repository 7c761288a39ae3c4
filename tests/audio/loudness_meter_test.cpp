// The loudness meter on the minimum-requirement signals of EBU Tech 3341
// and the loudness-range signals of Tech 3342, generated here, and on what
// a meter running for weeks meets: blocks of any size, format changes,
// resets, NaN.
#include "audio/loudness_meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "loudness_signals.h"

namespace kestrova {
namespace {

using test::kSilence;
using test::sine;
using test::Tone;
using test::tone_sequence;

constexpr size_t kBlockFrames = 480;     // 10 ms at 48 kHz, as the capture path delivers
constexpr size_t kReadingFrames = 4800;  // a reading every 100 ms, as a display takes them

// Feeds `samples` in blocks of 100 ms and calls `after_block` with the
// reading after each.
template <class F>
void feed(LoudnessMeter& meter, const std::vector<float>& samples, unsigned channels, uint32_t rate,
          F after_block) {
    test::in_blocks(std::span<const float>(samples), kReadingFrames * channels,
                    [&](std::span<const float> block) {
                        meter.add(block, channels, rate);
                        after_block(meter.reading());
                    });
}

LoudnessReading measure(const std::vector<float>& samples, unsigned channels,
                        uint32_t rate = 48000) {
    LoudnessMeter meter;
    test::in_blocks(std::span<const float>(samples), kBlockFrames * channels,
                    [&](std::span<const float> block) { meter.add(block, channels, rate); });
    return meter.reading();
}

TEST(LoudnessMeter, IntegratedLoudnessOfTheTech3341Signals) {
    struct Case {
        const char* name;
        std::vector<float> signal;
        unsigned channels;
        double integrated;
    };
    const Case cases[] = {
        {"1 kHz at -23 dBFS", tone_sequence({{20, -23}}, 2), 2, -23.0},
        {"1 kHz at -33 dBFS", tone_sequence({{20, -33}}, 2), 2, -33.0},
        {"relative gate", tone_sequence({{10, -36}, {60, -23}, {10, -36}}, 2), 2, -23.0},
        {"absolute and relative gates",
         tone_sequence({{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}}, 2), 2, -23.0},
        {"level steps", tone_sequence({{20, -26}, {20.1, -20}, {20, -26}}, 2), 2, -23.0},
        // L R C Ls Rs: the surrounds weigh 1.41.
        {"five channels", sine(20, {-28, -28, -24, -30, -30}), 5, -23.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(measure(c.signal, c.channels).integrated_lufs, c.integrated, 0.1);
    }
}

TEST(LoudnessMeter, MomentaryAndShortTermFollowTheirWindows) {
    struct Case {
        const char* name;
        std::vector<Tone> period;  // repeated; as long as the window
        double window_seconds;
        double LoudnessReading::*value;
    };
    const Case cases[] = {
        {"momentary", {{0.18, -20}, {0.22, -30}}, 0.4, &LoudnessReading::momentary_lufs},
        {"short-term", {{1.34, -20}, {1.66, -30}}, 3.0, &LoudnessReading::short_term_lufs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Tone> tones;
        for (int i = 0; i < 5; ++i) tones.insert(tones.end(), c.period.begin(), c.period.end());
        LoudnessMeter meter;
        size_t blocks = 0;
        feed(meter, tone_sequence(tones, 2), 2, 48000, [&](const LoudnessReading& r) {
            // Once the window is full it always holds one whole period.
            if (++blocks * kReadingFrames >= c.window_seconds * 48000) {
                ASSERT_NEAR(r.*(c.value), -23.0, 0.1) << "after block " << blocks;
            }
        });
    }
}

// Bursts as long as the window at -23 dBFS, each starting at another
// offset from the 100 ms grid the meter is read on: the highest reading is
// the burst's loudness.
TEST(LoudnessMeter, HighestReadingOfToneBurstsIsTheirLoudness) {
    struct Case {
        const char* name;
        double window_seconds;
        double LoudnessReading::*value;
    };
    const Case cases[] = {
        {"momentary", 0.4, &LoudnessReading::momentary_lufs},
        {"short-term", 3.0, &LoudnessReading::short_term_lufs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Tone> tones;
        for (int k = 0; k < 20; ++k) {
            tones.push_back({c.window_seconds, -23});
            tones.push_back({c.window_seconds + k * (kReadingFrames / 20) / 48000.0, kSilence});
        }
        LoudnessMeter meter;
        double highest = -std::numeric_limits<double>::infinity();
        feed(meter, tone_sequence(tones, 2), 2, 48000,
             [&](const LoudnessReading& r) { highest = std::max(highest, r.*(c.value)); });
        EXPECT_NEAR(highest, -23.0, 0.1);
    }
}

TEST(LoudnessMeter, LoudnessRangeOfTheTech3342Signals) {
    struct Case {
        std::vector<Tone> tones;
        double range;
    };
    const Case cases[] = {
        {{{20, -20}, {20, -30}}, 10.0},
        {{{20, -20}, {20, -15}}, 5.0},
        {{{20, -40}, {20, -20}}, 20.0},
        {{{20, -50}, {20, -35}, {20, -20}, {20, -35}, {20, -50}}, 15.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        EXPECT_NEAR(measure(tone_sequence(c.tones, 2), 2).range_lu, c.range, 1.0);
    }
}

// Sines whose samples miss their crests: the true peak reads the crest,
// within +0.2 / -0.4 dB. (Measured from 0.1 s on: the abrupt start of a
// sine rings in any oversampling filter.)
TEST(LoudnessMeter, TruePeakReadsBetweenTheSamples) {
    struct Case {
        double rate;
        double hz;
        double phase_deg;
        double dbtp;
    };
    const Case cases[] = {
        {48000, 12000, 45, -6.0},   // fs/4: every sample 3 dB under the crest
        {48000, 8000, 0, -6.0},     // fs/6: 1.25 dB under
        {48000, 6000, 22.5, -6.0},  // fs/8: 0.69 dB under
        {48000, 4800, 0, -6.0},     // fs/10: 0.44 dB under
        {48000, 12000, 45, 0.0},    // samples at -3 dBFS, crests at full scale
        {48000, 12000, 45, 3.0},    // samples at full scale, crests above it
        {44100, 11025, 45, 0.0},   {96000, 24000, 45, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.rate << " Hz, " << c.dbtp);
        const std::vector<float> signal = sine(2, {c.dbtp, c.dbtp}, c.rate, c.hz, c.phase_deg);
        const double sample_peak =
            std::fabs(*std::max_element(signal.begin(), signal.end(), [](float a, float b) {
                return std::fabs(a) < std::fabs(b);
            }));
        ASSERT_LT(20.0 * std::log10(sample_peak), c.dbtp - 0.4);  // the samples alone miss it
        LoudnessMeter meter;
        const size_t onset = static_cast<size_t>(c.rate / 10) * 2;
        meter.add(std::span<const float>(signal).first(onset), 2, static_cast<uint32_t>(c.rate));
        meter.reset();
        meter.add(std::span<const float>(signal).subspan(onset), 2, static_cast<uint32_t>(c.rate));
        const double read = meter.reading().true_peak_dbtp;
        EXPECT_LE(read, c.dbtp + 0.2);
        EXPECT_GE(read, c.dbtp - 0.4);
    }
}

// However the stream is cut (partial frames included), the meter measures
// the same audio.
TEST(LoudnessMeter, ReadingDoesNotDependOnBlockSizes) {
    const std::vector<float> signal =
        tone_sequence({{3, -30}, {4, -18}, {2, kSilence}, {3, -24}}, 2, 44100);
    const LoudnessReading whole = measure(signal, 2, 44100);

    LoudnessMeter meter;
    const size_t sizes[] = {1, 7, 480, 3, 0, 1024, 4095};  // samples, odd ones split frames
    for (size_t at = 0, i = 0; at < signal.size(); ++i) {
        const size_t n = std::min(sizes[i % std::size(sizes)], signal.size() - at);
        meter.add(std::span<const float>(signal.data() + at, n), 2, 44100);
        at += n;
    }
    const LoudnessReading split = meter.reading();
    EXPECT_DOUBLE_EQ(split.momentary_lufs, whole.momentary_lufs);
    EXPECT_DOUBLE_EQ(split.short_term_lufs, whole.short_term_lufs);
    EXPECT_DOUBLE_EQ(split.integrated_lufs, whole.integrated_lufs);
    EXPECT_DOUBLE_EQ(split.range_lu, whole.range_lu);
    EXPECT_DOUBLE_EQ(split.true_peak_dbtp, whole.true_peak_dbtp);
    EXPECT_DOUBLE_EQ(split.seconds, 12.0);
}

TEST(LoudnessMeter, ResetStartsTheProgrammeValuesAndKeepsTheWindows) {
    LoudnessMeter meter;
    const std::vector<float> loud = tone_sequence({{10, -10}}, 2);
    meter.add(loud, 2, 48000);
    const std::vector<float> quiet = tone_sequence({{5, -23}}, 2);
    meter.add(quiet, 2, 48000);

    meter.reset();
    LoudnessReading r = meter.reading();
    EXPECT_EQ(r.seconds, 0.0);
    EXPECT_EQ(r.integrated_lufs, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(r.range_lu, 0.0);
    EXPECT_EQ(r.true_peak_dbtp, -std::numeric_limits<double>::infinity());

    // Half a second after the reset the short-term window still holds the
    // three seconds before it.
    meter.add(tone_sequence({{0.5, -23}}, 2), 2, 48000);
    r = meter.reading();
    EXPECT_NEAR(r.short_term_lufs, -23.0, 0.1);
    EXPECT_NEAR(r.momentary_lufs, -23.0, 0.1);
    meter.add(quiet, 2, 48000);
    r = meter.reading();
    EXPECT_NEAR(r.integrated_lufs, -23.0, 0.1);  // the loud part is forgotten
    EXPECT_NEAR(r.true_peak_dbtp, -23.0, 0.2);
    EXPECT_NEAR(r.seconds, 5.5, 1e-9);
}

TEST(LoudnessMeter, NewFormatStartsAnew) {
    LoudnessMeter meter;
    meter.add(tone_sequence({{10, -10}}, 2), 2, 48000);
    struct Case {
        unsigned channels;
        uint32_t rate;
    };
    for (Case c : {Case{2, 44100}, Case{1, 44100}}) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels at " << c.rate);
        // Stereo at -23 dBFS measures -23 LUFS; mono, one channel of it, 3 dB less.
        const double expected = c.channels == 2 ? -23.0 : -26.01;
        meter.add(tone_sequence({{5, -23}}, c.channels, c.rate), c.channels, c.rate);
        const LoudnessReading r = meter.reading();
        EXPECT_EQ(meter.channels(), c.channels);
        EXPECT_EQ(meter.sample_rate(), c.rate);
        EXPECT_NEAR(r.integrated_lufs, expected, 0.1);
        EXPECT_NEAR(r.short_term_lufs, expected, 0.1);
        EXPECT_NEAR(r.seconds, 5.0, 1e-9);
    }
}

TEST(LoudnessMeter, UnusableFormatMeasuresNothingUntilAUsableOne) {
    LoudnessMeter meter;
    const std::vector<float> tone = tone_sequence({{1, -23}}, 2);
    for (auto [channels, rate] : {std::pair{0u, 48000u}, std::pair{2u, 0u}}) {
        meter.add(tone, channels, rate);
        const LoudnessReading r = meter.reading();
        EXPECT_EQ(r.momentary_lufs, -std::numeric_limits<double>::infinity());
        EXPECT_EQ(r.seconds, 0.0);
    }
    meter.add(tone, 2, 48000);
    EXPECT_NEAR(meter.reading().momentary_lufs, -23.0, 0.1);
}

// One NaN from a driver must not silence the meter for the rest of the week.
TEST(LoudnessMeter, NonFiniteSamplesCountAsSilence) {
    std::vector<float> signal = tone_sequence({{10, -23}}, 2);
    signal[1000] = std::numeric_limits<float>::quiet_NaN();
    signal[2001] = std::numeric_limits<float>::infinity();
    const LoudnessReading r = measure(signal, 2);
    EXPECT_NEAR(r.integrated_lufs, -23.0, 0.1);
    EXPECT_NEAR(r.momentary_lufs, -23.0, 0.1);
    // A sample set to 0 in a sine is a small inter-sample peak of its own.
    EXPECT_LT(r.true_peak_dbtp, -21.0);
}

}  // namespace
}  // namespace kestrova
