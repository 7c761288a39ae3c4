// The leveller on programme-like material, measured by the loudness meter:
// it reaches its target, holds through pauses, follows a lasting change,
// stays within its limits, does not depend on block sizes, and leaves the
// audio path bit for bit as it was while off.
#include "audio/leveller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "audio/dsp.h"
#include "audio/k_weighting.h"
#include "audio/loudness_meter.h"
#include "loudness_signals.h"

namespace kestrova {
namespace {

using test::PinkNoise;

double integrated(const std::vector<float>& samples, unsigned channels, double rate) {
    LoudnessMeter meter;
    meter.add(samples, channels, static_cast<uint32_t>(rate));
    return meter.reading().integrated_lufs;
}

void scale_to(std::vector<float>& samples, unsigned channels, double rate, double lufs) {
    const auto g =
        static_cast<float>(std::pow(10.0, (lufs - integrated(samples, channels, rate)) / 20.0));
    for (float& x : samples) x *= g;
}

// Programme-like material: pink-ish noise whose level moves slowly (+-2 dB
// over 40 s) and by phrases (+-3 dB over about 1.7 s), at `lufs` integrated.
std::vector<float> programme(double seconds, double lufs, unsigned channels = 2,
                             double rate = 48000.0, uint32_t seed = 1) {
    PinkNoise noise(seed);
    const auto frames = static_cast<size_t>(seconds * rate);
    std::vector<float> out(frames * channels);
    for (size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / rate;
        const double db = 2.0 * std::sin(2.0 * std::numbers::pi * t / 40.0) +
                          3.0 * std::sin(2.0 * std::numbers::pi * t / 1.7);
        const auto g = static_cast<float>(std::pow(10.0, db / 20.0));
        for (unsigned c = 0; c < channels; ++c) out[f * channels + c] = g * noise.next(c);
    }
    scale_to(out, channels, rate, lufs);
    return out;
}

// Noise at a steady loudness (room tone, hiss), or near-silence.
std::vector<float> steady_noise(double seconds, double lufs, unsigned channels = 2,
                                double rate = 48000.0, uint32_t seed = 2) {
    PinkNoise noise(seed);
    std::vector<float> out(static_cast<size_t>(seconds * rate) * channels);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = noise.next(static_cast<unsigned>(i % channels));
    scale_to(out, channels, rate, lufs);
    return out;
}

std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs the leveller over `in` in 10 ms blocks; returns the output and the
// gain it reported after each block.
struct Levelled {
    std::vector<float> out;
    std::vector<float> gain_db;  // per block
};

Levelled level(Leveller& leveller, const std::vector<float>& in, unsigned channels = 2,
               double rate = 48000.0) {
    Levelled run{in, {}};
    test::in_blocks(std::span<float>(run.out), static_cast<size_t>(rate / 100) * channels,
                    [&](std::span<float> block) {
                        leveller.process(block, channels, static_cast<float>(rate));
                        run.gain_db.push_back(leveller.gain_db);
                    });
    return run;
}

Leveller leveller_on(float target_lufs) {
    Leveller l;
    l.enabled = true;
    l.target_lufs = target_lufs;
    return l;
}

std::vector<float> slice(const std::vector<float>& x, unsigned channels, double rate, double from_s,
                         double to_s) {
    const auto a = static_cast<size_t>(from_s * rate) * channels;
    const auto b = std::min(x.size(), static_cast<size_t>(to_s * rate) * channels);
    return std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(a),
                              x.begin() + static_cast<std::ptrdiff_t>(b));
}

TEST(Leveller, KWeightingAt48kHzIsTheStandardsTable) {
    const KWeighting k = k_weighting(48000.0);
    EXPECT_NEAR(k.shelf.b0, 1.53512485958697, 1e-9);
    EXPECT_NEAR(k.shelf.b1, -2.69169618940638, 1e-9);
    EXPECT_NEAR(k.shelf.b2, 1.19839281085285, 1e-9);
    EXPECT_NEAR(k.shelf.a1, -1.69065929318241, 1e-9);
    EXPECT_NEAR(k.shelf.a2, 0.73248077421585, 1e-9);
    EXPECT_NEAR(k.highpass.a1, -1.99004745483398, 1e-9);
    EXPECT_NEAR(k.highpass.a2, 0.99007225036621, 1e-9);
}

// Applied gain in dB per frame, from the output over the input (frames
// whose first sample is 0 repeat the previous frame's).
std::vector<double> applied_gain_db(const std::vector<float>& in, const std::vector<float>& out,
                                    unsigned channels) {
    std::vector<double> gain(in.size() / channels);
    double last = 0.0;
    for (size_t f = 0; f < gain.size(); ++f) {
        const float x = in[f * channels];
        if (x != 0.0f)
            last = 20.0 * std::log10(std::fabs(static_cast<double>(out[f * channels]) / x));
        gain[f] = last;
    }
    return gain;
}

// Programme 8 dB under the target reaches it within 10 s: the short-term
// loudness is within 1 LU of the target at 10 s, and so is the integrated
// loudness of everything after. Meanwhile the gain rides the slow level
// movement but not the phrases: it never moves by more than 0.5 dB in a
// second.
TEST(Leveller, ReachesTheTargetWithin10Seconds) {
    struct Case {
        float target;
        unsigned channels;
        double rate;
    };
    const Case cases[] = {{-16, 2, 48000}, {-23, 2, 44100}, {-14, 1, 48000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.target << " LUFS, " << c.channels << " channels, " << c.rate << " Hz");
        const std::vector<float> in = programme(60, c.target - 8.0, c.channels, c.rate);
        Leveller leveller = leveller_on(c.target);
        const Levelled run = level(leveller, in, c.channels, c.rate);

        LoudnessMeter meter;
        meter.add(slice(run.out, c.channels, c.rate, 0, 10), c.channels,
                  static_cast<uint32_t>(c.rate));
        EXPECT_NEAR(meter.reading().short_term_lufs, c.target, 1.0);
        EXPECT_NEAR(integrated(slice(run.out, c.channels, c.rate, 10, 60), c.channels, c.rate),
                    c.target, 1.0);

        const std::vector<double> gain = applied_gain_db(in, run.out, c.channels);
        const auto second = static_cast<size_t>(c.rate);
        double fastest = 0.0;
        for (size_t f = 10 * second; f + second < gain.size(); f += second / 10) {
            fastest = std::max(fastest, std::fabs(gain[f + second] - gain[f]));
        }
        EXPECT_LT(fastest, 0.5);
    }
}

TEST(Leveller, StaysWithinItsLimits) {
    struct Case {
        float target;
        double input_lufs;
        float max_boost_db;
        float max_cut_db;
        float settled_gain_db;
    };
    const Case cases[] = {
        {-16, -36, 12, 12, 12},  // wants +20
        {-16, -30, 6, 12, 6},
        {-23, -5, 12, 3, -3},  // wants -18
        {-23, -5, 12, 12, -12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.input_lufs << " LUFS toward " << c.target);
        Leveller leveller = leveller_on(c.target);
        leveller.max_boost_db = c.max_boost_db;
        leveller.max_cut_db = c.max_cut_db;
        const std::vector<float> in = programme(40, c.input_lufs);
        const Levelled run = level(leveller, in);
        for (float g : run.gain_db) {
            ASSERT_LE(g, c.max_boost_db);
            ASSERT_GE(g, -c.max_cut_db);
        }
        EXPECT_NEAR(run.gain_db.back(), c.settled_gain_db, 0.1);
    }
}

// After 30 s of programme 8 dB under the target (the gain near +8 dB), a
// 10 s pause: the gain holds through it, whether the pause is near-silence
// or room tone well under the programme.
TEST(Leveller, PausesAreNotPulledUp) {
    struct Case {
        const char* name;
        double pause_lufs;
    };
    const Case cases[] = {
        {"near-silence", -70},
        {"room tone 20 LU under the programme", -44},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> in = joined(
            {programme(30, -24), steady_noise(10, c.pause_lufs), programme(10, -24, 2, 48000, 3)});
        Leveller leveller = leveller_on(-16);
        const Levelled run = level(leveller, in);
        const std::vector<double> gain = applied_gain_db(in, run.out, 2);
        const double at_pause = gain[30 * 48000];
        ASSERT_GT(at_pause, 6.0);
        double highest = at_pause;
        for (size_t f = 30 * 48000; f < 40 * 48000; ++f) highest = std::max(highest, gain[f]);
        EXPECT_LE(highest - at_pause, 1.0);
    }
}

// Programme that drops by 20 LU and stays there is held for kHoldSeconds as
// a pause would be, then followed.
TEST(Leveller, FollowsALastingDropAfterTheHold) {
    const std::vector<float> in = joined({programme(20, -16), programme(60, -36, 2, 48000, 4)});
    Leveller leveller = leveller_on(-16);
    const Levelled run = level(leveller, in);
    const std::vector<double> gain = applied_gain_db(in, run.out, 2);
    for (size_t f = 20 * 48000; f < static_cast<size_t>((20 + Leveller::kHoldSeconds - 1) * 48000);
         ++f) {
        ASSERT_LT(gain[f], 1.0) << "at " << static_cast<double>(f) / 48000 << " s";
    }
    EXPECT_NEAR(run.gain_db.back(), 12.0, 0.1);
}

// The same stream in blocks of any number of frames (none and one
// included) gives the same output bit for bit, and the same gain.
TEST(Leveller, OutputDoesNotDependOnBlockSizes) {
    for (unsigned channels : {1u, 2u, 6u}) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        // Level steps, a pause and a lasting drop: every gate and the hold act.
        const std::vector<float> in =
            joined({programme(8, -26, channels), steady_noise(3, -70, channels),
                    programme(4, -20, channels), steady_noise(18, -40, channels)});
        Leveller whole = leveller_on(-16);
        Leveller split = whole;
        std::vector<float> a = in;
        whole.process(a, channels, 48000.0f);

        std::vector<float> b = in;
        std::mt19937 rng(channels);
        for (size_t at = 0; at < b.size();) {
            const size_t frames =
                std::uniform_int_distribution<size_t>(0, 3000)(rng) / (rng() % 8 + 1);
            const size_t n = std::min(frames * channels, b.size() - at);
            split.process(std::span<float>(b.data() + at, n), channels, 48000.0f);
            at += n;
        }
        ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), [](float x, float y) {
            return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
        }));
        EXPECT_EQ(whole.gain_db, split.gain_db);
        EXPECT_GT(whole.gain_db, 6.0f);  // the run did level
    }
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](float x, float y) {
        return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
    });
}

// Off, the leveller between the input gain and the limiter leaves the
// capture path's output exactly as NativeLimiter::process gives it.
TEST(Leveller, OffLeavesTheAudioPathBitIdentical) {
    struct Case {
        bool limiter_enabled;
        float drive_db;
        bool true_peak;
    };
    for (Case c : {Case{true, 6, false}, Case{false, -3, false}, Case{true, 0, true}}) {
        SCOPED_TRACE(testing::Message() << c.limiter_enabled << ", " << c.drive_db << " dB");
        NativeLimiter today;
        today.enabled = c.limiter_enabled;
        today.drive_db = c.drive_db;
        today.true_peak = c.true_peak;
        NativeLimiter with_leveller = today;
        Leveller off;
        const std::vector<float> in = programme(5, -12);
        std::vector<float> a = in, b = in;
        for (size_t at = 0; at < in.size(); at += 960) {
            const size_t n = std::min<size_t>(960, in.size() - at);
            const std::span<float> block_a(a.data() + at, n), block_b(b.data() + at, n);
            today.process(block_a, 2);
            with_leveller.apply_input_gain(block_b);
            off.process(block_b, 2, 48000.0f);
            with_leveller.limit(block_b, 2);
        }
        EXPECT_TRUE(same_bits(a, b));
    }
}

// Switched off while boosting, the gain glides back to 0 dB without a step
// within 0.2 s; from then on the audio passes untouched.
TEST(Leveller, SwitchingOffGlidesBackThenLeavesTheAudioAlone) {
    const std::vector<float> in = programme(25, -24);
    Leveller leveller = leveller_on(-16);
    std::vector<float> out = in;
    const size_t switch_off = (20 * 48000 + 1440) * 2;  // not on a 100 ms boundary
    test::in_blocks(std::span<float>(out), 960, [&](std::span<float> block) {
        if (block.data() - out.data() == static_cast<std::ptrdiff_t>(switch_off)) {
            Leveller settings = leveller;
            settings.enabled = false;
            leveller.adopt_settings(settings);
        }
        leveller.process(block, 2, 48000.0f);
    });
    const std::vector<double> gain = applied_gain_db(in, out, 2);
    ASSERT_GT(gain[switch_off / 2], 6.0);
    for (size_t f = switch_off / 2; f + 1 < gain.size(); ++f) {
        ASSERT_LT(std::fabs(gain[f + 1] - gain[f]), 0.01) << "at frame " << f;
    }
    const size_t untouched_from = switch_off + 48000 / 5 * 2;
    EXPECT_TRUE(same_bits(std::vector<float>(in.begin() + untouched_from, in.end()),
                          std::vector<float>(out.begin() + untouched_from, out.end())));
    EXPECT_EQ(leveller.gain_db, 0.0f);
}

// A NaN from a driver passes through like any sample but must not stop the
// levelling for the rest of the week.
TEST(Leveller, NonFiniteSamplesDoNotStopIt) {
    const std::vector<float> clean = programme(30, -24);
    std::vector<float> in = clean;
    in[48000] = std::numeric_limits<float>::quiet_NaN();
    in[48001] = std::numeric_limits<float>::infinity();
    Leveller leveller = leveller_on(-16);
    const Levelled run = level(leveller, in);
    Leveller reference = leveller_on(-16);
    const Levelled clean_run = level(reference, clean);
    EXPECT_TRUE(std::isnan(run.out[48000]));
    EXPECT_GT(run.gain_db.back(), 6.0f);
    EXPECT_NEAR(run.gain_db.back(), clean_run.gain_db.back(), 0.1);
}

}  // namespace
}  // namespace kestrova
