#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "audio/dsp.h"
#include "audio/limiter_reference.h"
#include "audio/loudness_meter.h"
#include "loudness_signals.h"

namespace kestrova {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Bit for bit, except that any NaN matches any NaN: when both operands of a
// multiply are NaN, which payload survives depends on the operand order the
// compiler picks, and nothing downstream looks at payloads.
bool same_bits(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) ||
           (std::isnan(a) && std::isnan(b));
}

bool same_bits(std::span<const float> a, std::span<const float> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](float x, float y) { return same_bits(x, y); });
}

// Every field, bit for bit.
testing::AssertionResult same_limiter(const NativeLimiter& a, const NativeLimiter& b) {
    if (!same_bits(a.delay_line, b.delay_line)) {
        return testing::AssertionFailure() << "delay lines differ (sizes " << a.delay_line.size()
                                           << ", " << b.delay_line.size() << ")";
    }
    const std::pair<float, float> floats[] = {
        {a.drive_db, b.drive_db},
        {a.threshold_db, b.threshold_db},
        {a.attack_ms, b.attack_ms},
        {a.release_ms, b.release_ms},
        {a.sample_rate, b.sample_rate},
        {a.envelope, b.envelope},
        {a.gain, b.gain},
        {a.lookahead_ms, b.lookahead_ms},
    };
    for (auto [x, y] : floats) {
        if (!same_bits(x, y)) return testing::AssertionFailure() << x << " != " << y;
    }
    if (a.write_pos != b.write_pos || a.enabled != b.enabled) {
        return testing::AssertionFailure() << "write_pos " << a.write_pos << " vs " << b.write_pos;
    }
    return testing::AssertionSuccess();
}

// Music-like material: a few partials under a slowly moving loudness, some
// noise, and now and then a short burst that drives the peaks into the knee
// and past full scale.
class ProgramSignal {
  public:
    explicit ProgramSignal(uint32_t seed, float loudness = 0.12f)
        : rng_(seed), loudness_(loudness) {}

    float next_frame_gain() {
        ++t_;
        if (burst_left_ == 0 && unit_(rng_) < 1.0f / 4000.0f) {
            burst_left_ = 200 + static_cast<int>(unit_(rng_) * 2000.0f);
            burst_gain_ = 2.0f + unit_(rng_) * 14.0f;  // up to about +24 dB over the base
        }
        float g = loudness_ * (0.6f + 0.4f * std::sin(static_cast<float>(t_) * 2.1e-4f));
        if (burst_left_ > 0) {
            --burst_left_;
            g *= burst_gain_;
        }
        return g;
    }

    float sample(unsigned channel) {
        const float ph = static_cast<float>(t_) * (0.031f + 0.0007f * static_cast<float>(channel));
        const float tone = std::sin(ph) + 0.5f * std::sin(ph * 2.71f) + 0.25f * std::sin(ph * 6.3f);
        return gain_now_ * (0.55f * tone + 0.3f * (unit_(rng_) * 2.0f - 1.0f));
    }

    void fill(std::span<float> out, unsigned channels) {
        for (size_t i = 0; i < out.size(); ++i) {
            const unsigned c = static_cast<unsigned>(i % channels);
            if (c == 0) gain_now_ = next_frame_gain();
            out[i] = sample(c);
        }
    }

  private:
    std::mt19937 rng_;
    std::uniform_real_distribution<float> unit_{0.0f, 1.0f};
    float loudness_;
    uint64_t t_ = 0;
    int burst_left_ = 0;
    float burst_gain_ = 1.0f;
    float gain_now_ = 0.0f;
};

// Runs the limiter and the reference side by side on random blocks and
// checks output and state after every call.
struct RunCase {
    const char* name;
    unsigned channels;
    bool vary_channels;    // occasionally switch the channel count
    bool change_settings;  // move parameters (including odd values) between blocks
    bool odd_samples;      // sprinkle NaN, infinities and huge values
    uint32_t seed;
};

void run_side_by_side(const RunCase& rc, int blocks) {
    std::mt19937 rng(rc.seed);
    auto uniform = [&](float lo, float hi) {
        return std::uniform_real_distribution<float>(lo, hi)(rng);
    };
    auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
    auto pick = [&](std::initializer_list<float> values) {
        return values.begin()[std::uniform_int_distribution<size_t>(0, values.size() - 1)(rng)];
    };

    ProgramSignal signal(rc.seed * 7 + 1);
    NativeLimiter fast;
    fast.enabled = true;
    NativeLimiter ref = fast;
    unsigned channels = rc.channels;
    std::vector<float> in, out_fast, out_ref;

    for (int b = 0; b < blocks; ++b) {
        if (rc.vary_channels && chance(0.02))
            channels = 1 + static_cast<unsigned>(uniform(0, 6.99f));
        if (rc.change_settings && chance(0.15)) {
            switch (static_cast<int>(uniform(0, 8.99f))) {
                case 0:
                    fast.drive_db = chance(0.2) ? 0.0f : uniform(-24, 24);
                    break;
                case 1:
                    fast.threshold_db = chance(0.1) ? pick({-100, -60, 6, kNaN}) : uniform(-24, 0);
                    break;
                case 2:
                    fast.attack_ms = chance(0.2) ? pick({0, 0.05f, -1, kNaN}) : uniform(0.1f, 50);
                    break;
                case 3:
                    fast.release_ms = chance(0.2) ? pick({0, 0.5f, kNaN}) : uniform(5, 1000);
                    break;
                case 4:
                    fast.sample_rate =
                        pick({48000, 44100, 96000, 22050, 8000, 7999, 100, 0, -5, kNaN});
                    break;
                case 5:
                    fast.lookahead_ms = pick({2.5f, 2.5f, 0, 1, 5.3f, -1, kNaN});
                    break;
                case 6:
                    fast.enabled = !fast.enabled;
                    break;
                case 7:  // a fresh processing state, as a new stream has
                    fast.delay_line.clear();
                    fast.write_pos = 0;
                    fast.envelope = 0.0f;
                    fast.gain = 1.0f;
                    break;
                default:
                    fast.sample_rate = 48000.0f;
                    fast.lookahead_ms = 2.5f;
                    break;
            }
            ref = fast;  // same parameters and state on both sides
        }

        size_t size =
            static_cast<size_t>(uniform(0, std::max(1500.0f, 3.5f * static_cast<float>(channels))));
        if (chance(0.05)) size = static_cast<size_t>(uniform(0, static_cast<float>(channels) + 1));
        in.resize(size);
        signal.fill(in, channels);
        if (rc.odd_samples) {
            for (float& x : in) {
                if (chance(0.0005)) x = pick({kNaN, -kNaN, kInf, -kInf, 1e30f, -0.0f, 1e-40f});
            }
        }
        out_fast = in;
        out_ref = in;
        fast.process(out_fast, channels);
        reference_process(ref, out_ref, channels);
        ASSERT_TRUE(same_bits(out_fast, out_ref)) << rc.name << ": block " << b << ", " << size
                                                  << " samples, " << channels << " channels";
        ASSERT_TRUE(same_limiter(fast, ref)) << rc.name << ": block " << b;
        if (!in.empty() && channels > 0) {
            ASSERT_LT(fast.write_pos, fast.delay_line.size());
        }
    }
}

TEST(Limiter, MatchesTheReferenceBitForBit) {
    const RunCase cases[] = {
        {"mono", 1, false, false, false, 1},
        {"stereo", 2, false, false, false, 2},
        {"six channels", 6, false, false, false, 3},
        {"stereo, settings move", 2, false, true, false, 4},
        {"six channels, settings move", 6, false, true, false, 5},
        {"channel count changes", 2, true, true, false, 6},
        {"stereo, odd samples", 2, false, true, true, 7},
        {"mono, odd samples", 1, false, true, true, 8},
        {"frames wider than the work buffer", 1100, false, true, false, 9},
    };
    for (const RunCase& rc : cases) {
        SCOPED_TRACE(rc.name);
        run_side_by_side(rc, 800);
    }
}

// Slow ramps whose envelope crosses the lower end of the knee one float at
// a time: where the limiter skips the gain computer must be exactly where it
// would have given 0 dB.
TEST(Limiter, MatchesTheReferenceAcrossTheKneeBoundary) {
    // At -100 dB even silence (read as -100 dB) sits in the knee.
    for (float threshold : {-100.0f, -24.0f, -12.5f, -6.0f, -1.0f, 0.0f, 4.0f}) {
        for (unsigned channels : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << threshold << " dB, " << channels << " channels");
            NativeLimiter fast;
            fast.enabled = true;
            fast.threshold_db = threshold;
            fast.release_ms = 5.0f;
            NativeLimiter ref = fast;
            // The detector scales by 1.02 per channel; aim the envelope at low +- 0.05 dB.
            const double detector = channels == 1 ? 1.02 : 1.02 * 1.02;
            const double low = threshold - 3.0;
            const double from = std::pow(10.0, (low - 0.05) / 20.0) / detector;
            const double to = std::pow(10.0, (low + 0.05) / 20.0) / detector;
            constexpr size_t kFrames = 96000;
            constexpr size_t kSilence = 2400;
            std::vector<float> in((kSilence + kFrames) * channels, 0.0f);
            for (size_t f = 0; f < kFrames; ++f) {
                // Up, then down again, so both attack and release cross the bound.
                const double u = f < kFrames / 2 ? 2.0 * f / kFrames : 2.0 - 2.0 * f / kFrames;
                const auto x = static_cast<float>(from + (to - from) * u);
                for (unsigned c = 0; c < channels; ++c) {
                    in[(kSilence + f) * channels + c] = (f % 2) ? x : -x;
                }
            }
            float min_gain = 1.0f;
            for (size_t start = 0; start < in.size(); start += 480 * channels) {
                std::span<float> a(in.data() + start,
                                   std::min<size_t>(480 * channels, in.size() - start));
                std::vector<float> out_fast(a.begin(), a.end()), out_ref(a.begin(), a.end());
                fast.process(out_fast, channels);
                reference_process(ref, out_ref, channels);
                ASSERT_TRUE(same_bits(out_fast, out_ref)) << "at sample " << start;
                ASSERT_TRUE(same_limiter(fast, ref)) << "at sample " << start;
                min_gain = std::min(min_gain, fast.gain);
            }
            EXPECT_LT(min_gain, 1.0f);  // the ramp did reach into the knee
        }
    }
}

// Constant mono input at 48 kHz with the defaults (threshold -1 dB).
TEST(Limiter, SettlesWhereTheCurvePutsIt) {
    struct Case {
        float input;
        float settled_output;
        float tolerance;
    };
    const Case cases[] = {
        {0.5f, 0.5f, 0.0f},      // below the knee: delayed, untouched
        {1.0f, 0.8462f, 5e-4f},  // inside the knee: -1.4505 dB
        {2.0f, 0.8738f, 5e-4f},  // above it: threshold - 0.172 dB
        {-2.0f, -0.8738f, 5e-4f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        NativeLimiter lim;
        lim.enabled = true;
        std::vector<float> block(48000, c.input);
        lim.process(block, 1);
        for (size_t i = 0; i < 120; ++i) ASSERT_EQ(block[i], 0.0f) << i;  // lookahead
        EXPECT_NEAR(block.back(), c.settled_output, c.tolerance);
        if (c.tolerance == 0.0f) {
            EXPECT_EQ(lim.gain, 1.0f);
            for (size_t i = 120; i < block.size(); ++i) ASSERT_EQ(block[i], c.input) << i;
        }
    }
}

TEST(Limiter, AdoptingSettingsKeepsTheRunningState) {
    NativeLimiter running;
    running.enabled = true;
    std::vector<float> block(960, 0.9f);
    running.process(block, 2);
    const NativeLimiter before = running;

    NativeLimiter handed;  // what the interface sends: parameters, fresh state
    handed.enabled = false;
    handed.true_peak = true;
    handed.drive_db = 3.0f;
    handed.threshold_db = -6.0f;
    handed.attack_ms = 7.0f;
    handed.release_ms = 300.0f;
    handed.lookahead_ms = 9.0f;
    handed.sample_rate = 8000.0f;
    running.adopt_settings(handed);
    EXPECT_FALSE(running.enabled);
    EXPECT_TRUE(running.true_peak);
    EXPECT_EQ(running.drive_db, 3.0f);
    EXPECT_EQ(running.threshold_db, -6.0f);
    EXPECT_EQ(running.attack_ms, 7.0f);
    EXPECT_EQ(running.release_ms, 300.0f);
    // The processing state and what the capture side owns stay.
    EXPECT_EQ(running.delay_line, before.delay_line);
    EXPECT_EQ(running.write_pos, before.write_pos);
    EXPECT_EQ(running.envelope, before.envelope);
    EXPECT_EQ(running.gain, before.gain);
    EXPECT_EQ(running.lookahead_ms, before.lookahead_ms);
    EXPECT_EQ(running.sample_rate, before.sample_rate);

    // Adopting its own values changes nothing: the next block continues the
    // delayed signal, no lookahead of silence.
    NativeLimiter same = before, adopted = before;
    adopted.adopt_settings(NativeLimiter(before));
    std::vector<float> a(960, 0.9f), b(960, 0.9f);
    same.process(a, 2);
    adopted.process(b, 2);
    EXPECT_TRUE(same_bits(a, b));
    EXPECT_NE(b[0], 0.0f);
}

TEST(Limiter, BypassAppliesOnlyTheInputGain) {
    struct Case {
        float drive_db;
        float factor;
    };
    for (Case c : {Case{0.0f, 1.0f}, Case{6.0f, std::pow(10.0f, 6.0f / 20.0f)}}) {
        SCOPED_TRACE(c.drive_db);
        NativeLimiter lim;
        lim.drive_db = c.drive_db;
        lim.envelope = 0.7f;  // left over from an earlier enabled stretch
        lim.gain = 0.4f;
        std::vector<float> in = {0.9f, -0.8f, 0.25f, 1.0f, -1.0f, 0.0f, 0.6f};
        std::vector<float> block = in;
        lim.process(block, 2);
        for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(block[i], in[i] * c.factor) << i;
        EXPECT_EQ(lim.envelope, 0.0f);
        EXPECT_EQ(lim.gain, 1.0f);
        // The whole frames went into the delay line for a later switch-on.
        ASSERT_EQ(lim.delay_line.size(), 240u);
        EXPECT_EQ(lim.write_pos, 6u);
        EXPECT_EQ(lim.delay_line[5], in[5] * c.factor);
    }
    EXPECT_NEAR(std::pow(10.0f, 6.0f / 20.0f), 1.99526f, 1e-5f);
}

TEST(Limiter, TrailingPartialFrameGetsOnlyTheInputGain) {
    NativeLimiter lim;
    lim.enabled = true;
    lim.drive_db = 6.0f;
    const float d = std::pow(10.0f, 6.0f / 20.0f);
    std::vector<float> block = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
    lim.process(block, 2);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(block[i], 0.0f) << i;  // limited: delayed silence
    EXPECT_EQ(block[6], 0.7f * d);
    EXPECT_EQ(lim.write_pos, 6u);
    EXPECT_EQ(lim.delay_line[0], 0.1f * d);

    std::vector<float> short_block = {0.5f};  // shorter than a frame
    lim.process(short_block, 2);
    EXPECT_EQ(short_block[0], 0.5f * d);
    EXPECT_EQ(lim.write_pos, 6u);
}

TEST(Limiter, DelayLineFollowsRateAndLookaheadKeepingWhatFits) {
    NativeLimiter lim;
    lim.enabled = true;
    std::vector<float> block(600);
    for (size_t i = 0; i < block.size(); ++i) block[i] = 0.001f * static_cast<float>(i + 1);
    lim.process(block, 2);
    ASSERT_EQ(lim.delay_line.size(), 240u);
    const std::vector<float> before = lim.delay_line;
    const size_t pos_before = lim.write_pos;

    // A block shorter than a frame resizes and does nothing else, so the
    // resize itself can be inspected.
    struct Step {
        float sample_rate;
        float lookahead_ms;
        size_t length;
    };
    const Step steps[] = {
        {44100.0f, 2.5f, 220},                   // 110.25 frames, truncated
        {48000.0f, 2.5f, 240},                   // grows back: the cut-off slots return as 0.0
        {48000.0f, 5.0f, 480}, {kNaN, 2.5f, 2},  // no lookahead: one frame
        {1000.0f, 2.5f, 4},                      // a low rate is used as is for the length
        {kInf, 2.5f, 2 << 20},                   // an absurd rate: capped, not undefined
    };
    std::vector<float> expected = before;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.length);
        lim.sample_rate = s.sample_rate;
        lim.lookahead_ms = s.lookahead_ms;
        lim.write_pos = 7 % (lim.delay_line.size());
        std::vector<float> tiny = {0.5f};
        lim.process(tiny, 2);
        expected.resize(s.length, 0.0f);
        EXPECT_TRUE(same_bits(lim.delay_line, expected));
        EXPECT_EQ(lim.write_pos, 0u);
    }

    // An unchanged length keeps contents and position.
    lim.sample_rate = 48000.0f;
    lim.lookahead_ms = 2.5f;
    std::vector<float> tiny = {0.5f};
    lim.process(tiny, 2);  // back to 240
    lim.delay_line = before;
    lim.write_pos = pos_before;
    lim.process(tiny, 2);
    EXPECT_TRUE(same_bits(lim.delay_line, before));
    EXPECT_EQ(lim.write_pos, pos_before);
}

TEST(Limiter, ShorterAndLongerDelayLinesReuseTheStorage) {
    NativeLimiter running;
    running.enabled = true;
    std::vector<float> block(960, 0.2f);
    running.process(block, 2);
    const float* storage = running.delay_line.data();

    running.sample_rate = 44100.0f;  // shorter line
    running.process(block, 2);
    running.sample_rate = 48000.0f;  // and back
    running.process(block, 2);
    EXPECT_EQ(running.delay_line.data(), storage);
}

TEST(Limiter, NaNSamplesPassThroughWithoutReachingTheDetector) {
    NativeLimiter with_nan, with_zero;
    with_nan.enabled = with_zero.enabled = true;
    std::vector<float> a(960), b(960);
    for (size_t f = 0; f < 480; ++f) {
        a[2 * f] = (f == 10) ? kNaN : 0.0f;
        b[2 * f] = 0.0f;
        a[2 * f + 1] = b[2 * f + 1] = (f % 3 == 0) ? 0.95f : -0.4f;
    }
    with_nan.process(a, 2);
    with_zero.process(b, 2);
    EXPECT_TRUE(same_bits(with_nan.envelope, with_zero.envelope));
    EXPECT_TRUE(same_bits(with_nan.gain, with_zero.gain));
    EXPECT_TRUE(std::isnan(a[2 * (10 + 120)]));  // delayed, not clipped, not replaced
    a[2 * (10 + 120)] = 0.0f;
    EXPECT_TRUE(same_bits(a, b));
}

// Out-of-range or NaN settings count as their minimum in the coefficients,
// and the fields themselves keep what the operator set.
TEST(Limiter, OddSettingsActAsTheirMinimum) {
    struct Case {
        const char* name;
        void (*odd)(NativeLimiter&);
        void (*minimum)(NativeLimiter&);
    };
    const Case cases[] = {
        {"NaN rate", [](NativeLimiter& l) { l.sample_rate = kNaN; },
         [](NativeLimiter& l) { l.sample_rate = 8000.0f; }},
        {"low rate", [](NativeLimiter& l) { l.sample_rate = 100.0f; },
         [](NativeLimiter& l) { l.sample_rate = 8000.0f; }},
        {"NaN attack", [](NativeLimiter& l) { l.attack_ms = kNaN; },
         [](NativeLimiter& l) { l.attack_ms = 0.1f; }},
        {"short attack", [](NativeLimiter& l) { l.attack_ms = 0.01f; },
         [](NativeLimiter& l) { l.attack_ms = 0.1f; }},
        {"NaN release", [](NativeLimiter& l) { l.release_ms = kNaN; },
         [](NativeLimiter& l) { l.release_ms = 1.0f; }},
        {"short release", [](NativeLimiter& l) { l.release_ms = 0.2f; },
         [](NativeLimiter& l) { l.release_ms = 1.0f; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeLimiter odd, minimum;
        odd.enabled = minimum.enabled = true;
        c.odd(odd);
        c.minimum(minimum);
        const NativeLimiter settings = odd;
        ProgramSignal signal_a(11, 0.5f), signal_b(11, 0.5f);
        for (int block = 0; block < 20; ++block) {
            std::vector<float> a(480), b(480);
            signal_a.fill(a, 1);
            signal_b.fill(b, 1);
            odd.process(a, 1);
            minimum.process(b, 1);
            // The delay length may differ (it uses the rate as is): compare the detector.
            ASSERT_TRUE(same_bits(odd.envelope, minimum.envelope)) << "block " << block;
            ASSERT_TRUE(same_bits(odd.gain, minimum.gain)) << "block " << block;
        }
        EXPECT_LT(odd.gain, 1.0f);  // the material did get limited
        EXPECT_TRUE(same_bits(odd.sample_rate, settings.sample_rate));
        EXPECT_TRUE(same_bits(odd.attack_ms, settings.attack_ms));
        EXPECT_TRUE(same_bits(odd.release_ms, settings.release_ms));
    }
}

TEST(Limiter, EmptyBlockOrNoChannelsChangesNothing) {
    NativeLimiter lim;
    lim.enabled = true;
    lim.drive_db = 12.0f;
    std::vector<float> warm(300, 0.9f);
    lim.process(warm, 2);
    const NativeLimiter before = lim;

    std::vector<float> empty;
    lim.process(empty, 2);
    EXPECT_TRUE(same_limiter(lim, before));

    std::vector<float> block = {0.5f, -0.5f, 0.25f};
    lim.process(block, 0);
    EXPECT_TRUE(same_limiter(lim, before));
    EXPECT_EQ(block, (std::vector<float>{0.5f, -0.5f, 0.25f}));
}

// The state carries over exactly, so however a stream is cut into whole-frame
// blocks, the output is the same.
TEST(Limiter, OutputDoesNotDependOnBlockSplit) {
    struct Mode {
        const char* name;
        bool enabled;
        bool true_peak;
    };
    for (Mode mode : {Mode{"enabled", true, false}, Mode{"bypass", false, false},
                      Mode{"true peak", true, true}}) {
        for (unsigned channels : {1u, 2u, 6u}) {
            SCOPED_TRACE(testing::Message() << mode.name << ", " << channels);
            std::vector<float> stream(channels * 30000);
            ProgramSignal(21).fill(stream, channels);
            NativeLimiter whole_lim;
            whole_lim.enabled = mode.enabled;
            whole_lim.true_peak = mode.true_peak;
            whole_lim.drive_db = 4.0f;
            NativeLimiter split_lim = whole_lim;

            std::vector<float> whole = stream;
            whole_lim.process(whole, channels);

            std::vector<float> split = stream;
            std::mt19937 rng(channels);
            for (size_t start = 0; start < split.size();) {
                const size_t frames = std::uniform_int_distribution<size_t>(1, 700)(rng);
                const size_t size = std::min(frames * channels, split.size() - start);
                split_lim.process(std::span<float>(split.data() + start, size), channels);
                start += size;
            }
            EXPECT_TRUE(same_bits(whole, split));
            EXPECT_TRUE(same_limiter(whole_lim, split_lim));
        }
    }
}

// With the true peak on, what the limiter lets out stays under its
// threshold between the samples too, as the meter's true peak reads it:
// sines whose crests fall between samples, a sine far over the threshold,
// and programme with sudden loud bursts, each starting abruptly. With it
// off, the same signals go over.
TEST(Limiter, TruePeakCeilingHoldsBetweenTheSamples) {
    struct Case {
        const char* name;
        std::vector<float> signal;
        unsigned channels;
        float rate;
        float threshold_db;
    };
    std::vector<float> programme(48000 * 2 * 20);
    ProgramSignal(5, 0.3f).fill(programme, 2);
    std::vector<float> programme_6(48000 * 6 * 5);
    ProgramSignal(6, 0.2f).fill(programme_6, 6);
    const Case cases[] = {
        {"fs/4 at 45 degrees, +3 dBTP", test::sine(5, {3, 3}, 48000, 12000, 45), 2, 48000, -1},
        {"fs/4 at 45 degrees, 0 dBTP", test::sine(5, {0, 0}, 48000, 12000, 45), 2, 48000, -1},
        {"fs/6, +3 dBTP", test::sine(5, {3, 3}, 48000, 8000, 0), 2, 48000, -1},
        {"fs/8 at 22.5 degrees, +3 dBTP", test::sine(5, {3, 3}, 48000, 6000, 22.5), 2, 48000, -1},
        {"1 kHz, +6 dBFS", test::sine(5, {6, 6}, 48000, 1000, 0), 2, 48000, -1},
        {"fs/4 at 44.1 kHz, mono", test::sine(5, {3}, 44100, 11025, 45), 1, 44100, -1},
        {"programme", programme, 2, 48000, -1},
        {"programme, threshold -6 dB", programme, 2, 48000, -6},
        {"programme, six channels", programme_6, 6, 48000, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool true_peak : {true, false}) {
            NativeLimiter lim;
            lim.enabled = true;
            lim.true_peak = true_peak;
            lim.threshold_db = c.threshold_db;
            lim.sample_rate = c.rate;
            std::vector<float> out = c.signal;
            test::in_blocks(std::span<float>(out), 480 * c.channels,
                            [&](std::span<float> block) { lim.process(block, c.channels); });
            LoudnessMeter meter;
            meter.add(out, c.channels, static_cast<uint32_t>(c.rate));
            const double peak = meter.reading().true_peak_dbtp;
            if (true_peak) {
                EXPECT_LE(peak, c.threshold_db);
                EXPECT_GT(peak, c.threshold_db - 1.0);  // not bought with needless reduction
            } else {
                EXPECT_GT(peak, c.threshold_db + 0.2) << "the signal tests nothing";
            }
        }
    }
}

// The true-peak state survives what the capture side may meet: odd
// samples, a format or lookahead change in mid-stream, no lookahead at all.
// Output stays within full scale, and once the oddity has passed the
// ceiling holds again.
TEST(Limiter, TruePeakCeilingRecoversFromOddities) {
    struct Case {
        const char* name;
        void (*change)(NativeLimiter&, unsigned& channels);  // at one second
        bool odd_samples;                                    // in the block there
    };
    const Case cases[] = {
        {"NaN and infinite samples", [](NativeLimiter&, unsigned&) {}, true},
        {"rate change", [](NativeLimiter& l, unsigned&) { l.sample_rate = 44100; }, false},
        {"longer lookahead", [](NativeLimiter& l, unsigned&) { l.lookahead_ms = 5; }, false},
        {"no lookahead", [](NativeLimiter& l, unsigned&) { l.lookahead_ms = 0; }, false},
        {"mono", [](NativeLimiter&, unsigned& channels) { channels = 1; }, false},
        {"switched off, on again 0.1 s later",
         [](NativeLimiter& l, unsigned&) { l.true_peak = false; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeLimiter lim;
        lim.enabled = true;
        lim.true_peak = true;
        unsigned channels = 2;
        const std::vector<float> tone = test::sine(3, {3}, 48000, 12000, 45);  // mono source
        std::vector<float> out, block;
        for (size_t f = 0; f < tone.size(); f += 480) {
            if (f == 48000) c.change(lim, channels);
            if (f == 48000 + 4800) lim.true_peak = true;
            block.assign(480 * channels, 0.0f);
            for (size_t i = 0; i < block.size(); ++i) block[i] = tone[f + i / channels];
            if (f == 48000 && c.odd_samples) {
                block[3] = kNaN;
                block[10] = kInf;
                block[11] = -kInf;
            }
            lim.process(block, channels);
            for (float y : block) ASSERT_TRUE(std::isnan(y) || std::fabs(y) <= 1.0f);
            if (f >= 3 * 48000 / 2) out.insert(out.end(), block.begin(), block.end());
        }
        // Measured from 2 s on, the meter already running (a meter starting
        // on a loud sine rings at its own false edge).
        LoudnessMeter meter;
        const std::span<const float> measured(out);
        meter.add(measured.first(48000 / 2 * channels), channels, 48000);
        meter.reset();
        meter.add(measured.subspan(48000 / 2 * channels), channels, 48000);
        EXPECT_LE(meter.reading().true_peak_dbtp, -1.0);
    }
}

}  // namespace
}  // namespace kestrova
