// The instruments' model without ImGui: meter segments and zones, knob
// geometry and response, the readout text. This program links no ImGui.
#include "ui/instrument_model.h"

#include <gtest/gtest.h>

#include <numbers>

#include "meter_cases.h"

namespace kestrova {
namespace {

using test::LevelCase;

// Checks plain functions against fixed numbers: which meter segments light and in which colour,
// where a knob points, how far a drag or wheel turn moves it and how its value reads. Both meters
// go through expect_zones, which walks the segments from the bottom, fails on a lit one above a
// dark one and counts the lit ones by zone. The zone serves as array index there, so Green, Amber
// and Red must stay 0, 1 and 2.
template <size_t N>
void expect_zones(const std::array<Segment, N>& segments, const LevelCase& c) {
    int lit[3] = {0, 0, 0};
    bool lit_run_ended = false;
    for (const Segment& s : segments) {
        if (!s.lit) {
            lit_run_ended = true;
            continue;
        }
        EXPECT_FALSE(lit_run_ended) << "lit segments must be one run from the bottom";
        lit[static_cast<int>(s.zone)]++;
    }
    EXPECT_EQ(lit[0], c.green) << c.level_db;
    EXPECT_EQ(lit[1], c.amber) << c.level_db;
    EXPECT_EQ(lit[2], c.red) << c.level_db;
}

TEST(Meters, SegmentsLitAndZonedByLevel) {
    for (const LevelCase& c : test::kHorizontalCases) {
        expect_zones(horizontal_segments(c.level_db), c);
    }
    for (const LevelCase& c : test::kVerticalCases) expect_zones(vertical_rows(c.level_db), c);

    // The indices pin both sides of each change of colour, so a zone that shifts by one segment
    // fails here. A segment exactly on the limit belongs to the higher zone.
    const auto all = horizontal_segments(0.0f);
    EXPECT_EQ(all[27].zone, MeterZone::Green);
    EXPECT_EQ(all[28].zone, MeterZone::Amber);  // exactly -12 dB
    EXPECT_EQ(all[33].zone, MeterZone::Amber);
    EXPECT_EQ(all[34].zone, MeterZone::Red);
    const auto rows = vertical_rows(0.0f);
    EXPECT_EQ(rows[23].zone, MeterZone::Green);
    EXPECT_EQ(rows[24].zone, MeterZone::Amber);
    EXPECT_EQ(rows[28].zone, MeterZone::Red);
}

TEST(Knob, AngleAndPointer) {
    const float deg = std::numbers::pi_v<float> / 180.0f;
    EXPECT_NEAR(knob_angle(-24.0f, -24.0f, 24.0f), -135.0f * deg, 1e-6f);
    EXPECT_NEAR(knob_angle(24.0f, -24.0f, 24.0f), 135.0f * deg, 1e-6f);
    EXPECT_NEAR(knob_angle(0.0f, -24.0f, 24.0f), 0.0f, 1e-6f);

    // Angles grow clockwise from straight up: min points down-left, max
    // down-right (screen y grows downwards).
    const Point c{100.0f, 100.0f};
    // With radius 20 and -135 degrees the point lies 14.1 left of and 14.1 below the centre, at
    // about (85.9, 114.1).
    const Point at_min = knob_point(c, 20.0f, knob_angle(5.0f, 5.0f, 1000.0f));
    const Point at_max = knob_point(c, 20.0f, knob_angle(1000.0f, 5.0f, 1000.0f));
    const Point up = knob_point(c, 20.0f, 0.0f);
    EXPECT_LT(at_min.x, c.x);
    EXPECT_GT(at_min.y, c.y);
    EXPECT_GT(at_max.x, c.x);
    EXPECT_GT(at_max.y, c.y);
    EXPECT_NEAR(up.x, 100.0f, 1e-4f);
    EXPECT_NEAR(up.y, 80.0f, 1e-4f);
}

TEST(Knob, DragWheelAndClamp) {
    // Dragging 200 pixels covers the whole range, and up is negative. Here 50 pixels down is a
    // quarter of 48 dB, so 0 becomes -12.
    EXPECT_FLOAT_EQ(knob_after_drag(-24.0f, -24.0f, 24.0f, -200.0f), 24.0f);
    EXPECT_FLOAT_EQ(knob_after_drag(0.0f, -24.0f, 24.0f, 50.0f), -12.0f);
    EXPECT_FLOAT_EQ(knob_after_drag(20.0f, -24.0f, 24.0f, -1000.0f), 24.0f);
    EXPECT_FLOAT_EQ(knob_after_drag(-20.0f, -24.0f, 24.0f, 1000.0f), -24.0f);
    // The wheel takes 400 units for the range, so 40 units add 99.5 to 100. From 6, the same step
    // down would give -93.5 and stops at the minimum, 5.
    EXPECT_FLOAT_EQ(knob_after_wheel(100.0f, 5.0f, 1000.0f, 40.0f),
                    100.0f + 40.0f * 995.0f / 400.0f);
    EXPECT_FLOAT_EQ(knob_after_wheel(6.0f, 5.0f, 1000.0f, -40.0f), 5.0f);
}

TEST(Knob, ReadoutFormat) {
    struct Case {
        float value;
        const char* unit;
        const char* shown;
        const char* format;
    };
    // Whole values show no decimals, others show one. Negative zero must lose its sign, which
    // printf would print, and the percent sign is doubled because the format is itself read by
    // printf rules.
    for (const Case& c :
         {Case{-24.0f, "dB", "-24 dB", "%.0f dB"}, Case{1.5f, "ms", "1.5 ms", "%.1f ms"},
          Case{0.1f, "ms", "0.1 ms", "%.1f ms"}, Case{1000.0f, "ms", "1000 ms", "%.0f ms"},
          Case{-0.0f, "dB", "0 dB", "%.0f dB"}, Case{3.14159f, "dB", "3.1 dB", "%.1f dB"},
          Case{50.0f, "%", "50 %", "%.0f %%"}}) {
        EXPECT_EQ(format_readout(c.value, c.unit), c.shown);
        EXPECT_EQ(readout_format(c.value, c.unit), c.format) << c.shown;
    }
}

}  // namespace
}  // namespace kestrova
