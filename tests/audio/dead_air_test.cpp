// Dead air through the capture pipeline: a quiet (not silent) tone runs
// through the capture callback, and its meter readings raise and clear the
// alarm at the block times they stand for.
#include "audio/dead_air.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/capture.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kRate = 48000;
constexpr unsigned kChannels = 2;
constexpr auto kBlock = 10ms;

// Feeds 10 ms blocks of a 440 Hz tone at `rms_db` through the capture
// callback and the detector; records what changed and when.
class Pipeline {
  public:
    Pipeline()
        : levels_(make_channel<AudioLevels>(100)),
          audio_(make_channel<AudioBlock>(200)),
          limiter_(make_channel<NativeLimiter>(10)),
          ctx_(levels_.first, audio_.first, limiter_.second, kChannels, kRate) {}

    struct Event {
        DeadAirChange change;
        std::chrono::milliseconds at;
    };

    void play(float rms_db, std::chrono::milliseconds length) {
        const float amplitude = std::pow(10.0f, rms_db / 20.0f) * std::numbers::sqrt2_v<float>;
        std::vector<float> block(kRate / 100 * kChannels);
        for (auto t = 0ms; t < length; t += kBlock) {
            for (size_t f = 0; f < block.size() / kChannels; ++f, ++frame_) {
                float v = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f *
                                               static_cast<float>(frame_) / kRate);
                for (unsigned c = 0; c < kChannels; ++c) block[f * kChannels + c] = v;
            }
            on_audio_block(ctx_, std::span<const float>(block));
            AudioBlock sent;
            while (audio_.second.try_receive(sent) == ReceiveStatus::ok) {
            }
            AudioLevels reading;
            ASSERT_EQ(levels_.second.try_receive(reading), ReceiveStatus::ok);
            EXPECT_FALSE(reading.silent);  // quiet, never digital silence
            now_ += kBlock;
            DeadAirChange change = detector.observe(reading.output_avg_db, start_ + now_);
            if (change != DeadAirChange::none) events.push_back({change, now_});
        }
    }

    DeadAirDetector detector;
    std::vector<Event> events;

  private:
    std::pair<Sender<AudioLevels>, Receiver<AudioLevels>> levels_;
    std::pair<Sender<AudioBlock>, Receiver<AudioBlock>> audio_;
    std::pair<Sender<NativeLimiter>, Receiver<NativeLimiter>> limiter_;
    CaptureContext ctx_;
    size_t frame_ = 0;
    DeadAirDetector::TimePoint start_{};
    std::chrono::milliseconds now_{0};
};

TEST(DeadAir, QuietToneRaisesAfterTheDurationAndClearsAfterRecovery) {
    Pipeline p;  // defaults: -50 dBFS, 15 s, 5 s recovery
    p.play(-20.0f, 3s);
    p.play(-56.0f, 10s);
    p.play(-20.0f, 100ms);  // a short burst restarts the count
    p.play(-56.0f, 14900ms);
    EXPECT_TRUE(p.events.empty());
    p.play(-56.0f, 200ms);
    ASSERT_EQ(p.events.size(), 1u);
    EXPECT_EQ(p.events[0].change, DeadAirChange::raised);
    EXPECT_NEAR(p.events[0].at.count(), 3000 + 10000 + 100 + 15000, 20);
    EXPECT_TRUE(p.detector.active());

    p.play(-30.0f, 4s);
    p.play(-56.0f, 100ms);  // sound must stay for the whole recovery time
    p.play(-30.0f, 4900ms);
    EXPECT_EQ(p.events.size(), 1u);
    p.play(-30.0f, 200ms);
    ASSERT_EQ(p.events.size(), 2u);
    EXPECT_EQ(p.events[1].change, DeadAirChange::cleared);
    EXPECT_FALSE(p.detector.active());
}

TEST(DeadAir, ResetClearsAnActiveAlarmOnly) {
    DeadAirDetector d({-40.0f, 1s, 0ms});
    const DeadAirDetector::TimePoint t0{};
    EXPECT_EQ(d.reset(), DeadAirChange::none);
    EXPECT_EQ(d.observe(-60.0f, t0), DeadAirChange::none);
    EXPECT_EQ(d.observe(-45.0f, t0 + 1s), DeadAirChange::raised);
    EXPECT_EQ(d.observe(-39.0f, t0 + 1s), DeadAirChange::cleared);  // no recovery time
    EXPECT_EQ(d.observe(-60.0f, t0 + 2s), DeadAirChange::none);
    EXPECT_EQ(d.observe(-60.0f, t0 + 3s), DeadAirChange::raised);
    EXPECT_EQ(d.reset(), DeadAirChange::cleared);
    EXPECT_FALSE(d.active());
}

// The interface looks once per frame (16 ms) while capture blocks come every
// 43 ms (a large quantum): frames without a block are not silence.
TEST(DeadAir, FramesWithoutABlockAreNotSilenceUnlessBlocksStop) {
    DeadAirDetector d({-50.0f, 1s, 1s});
    const DeadAirDetector::TimePoint t0{};
    std::vector<DeadAirChange> seen;
    auto run = [&](float level_db, std::chrono::milliseconds from, std::chrono::milliseconds to,
                   std::chrono::milliseconds block_every) {
        auto next_block = from;
        for (auto t = from; t < to; t += 16ms) {
            DeadAirChange c;
            if (block_every.count() > 0 && t >= next_block) {
                c = d.observe(level_db, t0 + t);
                next_block += block_every;
            } else {
                c = d.observe_no_reading(t0 + t);
            }
            if (c != DeadAirChange::none) seen.push_back(c);
        }
    };
    run(-60.0f, 0ms, 1500ms, 43ms);
    EXPECT_EQ(seen, std::vector<DeadAirChange>{DeadAirChange::raised});
    run(-20.0f, 1500ms, 3000ms, 43ms);  // sound in sparse blocks clears it
    EXPECT_EQ(seen, (std::vector<DeadAirChange>{DeadAirChange::raised, DeadAirChange::cleared}));
    run(-20.0f, 3000ms, 4500ms, 0ms);  // capture stopped: that is dead air
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_TRUE(d.active());
}

}  // namespace
}  // namespace kestrova
