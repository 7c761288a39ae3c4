/*
 * Turns levels and knob values into plain numbers and text for drawing, keeping no state between
 * calls. Both meters go through one template that colours and lights each segment by its place on
 * the dB scale. The knob functions map a value to an angle, and mouse movement back to a value
 * within the given range.
 */
#include "ui/instrument_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kestrova {

// ---------------------------------------------------------------------------
// Meters

float level_fraction(float level_db) {
    return std::clamp((level_db + 60.0f) / 60.0f, 0.0f, 1.0f);
}

MeterZone meter_zone(float level_db) {
    if (level_db < -12.0f) return MeterZone::Green;
    if (level_db < -3.0f) return MeterZone::Amber;
    return MeterZone::Red;
}

template <int N>
static std::array<Segment, N> segments_for(float level_db) {
    std::array<Segment, N> out{};
    const float fraction = level_fraction(level_db);
    for (int i = 0; i < N; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(N - 1);
        out[i].zone = meter_zone(-60.0f + 60.0f * t);
        // At -30 dB the fraction is 0.5, so the horizontal meter lights segments 0 to 17 (17/35 =
        // 0.486) but not 18 (0.514). Segment 0 has t = 0 and stays lit at -60 dB and below.
        out[i].lit = fraction >= t;
    }
    return out;
}

std::array<Segment, kHorizontalSegments> horizontal_segments(float level_db) {
    return segments_for<kHorizontalSegments>(level_db);
}

std::array<Segment, kVerticalRows> vertical_rows(float level_db) {
    return segments_for<kVerticalRows>(level_db);
}

// ---------------------------------------------------------------------------
// Knob

float knob_angle(float value, float min, float max) {
    // max must differ from min, or this divides by zero.
    const float t = (value - min) / (max - min);
    return t * kKnobSweep - kKnobStart;
}

Point knob_point(Point c, float r, float angle) {
    return {c.x + r * std::sin(angle), c.y - r * std::cos(angle)};
}

float knob_after_drag(float value, float min, float max, float dy) {
    // In a range of -60 to 0, dy = -20 adds 60 * -20 / -200 = 6, so -24 becomes -18.
    return std::clamp(value + (max - min) * dy / -200.0f, min, max);
}

float knob_after_wheel(float value, float min, float max, float s) {
    return std::clamp(value + s * (max - min) / 400.0f, min, max);
}

static bool is_whole(float value) {
    return std::nearbyint(value) == value;
}

std::string format_readout(float value, std::string_view unit) {
    if (value == 0.0f) value = 0.0f;  // no "-0"
    char buf[48];
    // Wholeness is tested before rounding: 1.96 prints as "2.0", 2 as "2".
    std::snprintf(buf, sizeof buf, "%.*f", is_whole(value) ? 0 : 1, static_cast<double>(value));
    std::string out = buf;
    out += ' ';
    out += unit;
    return out;
}

std::string readout_format(float value, std::string_view unit) {
    std::string out = is_whole(value) ? "%.0f " : "%.1f ";
    for (char ch : unit) {
        out += ch;
        if (ch == '%') out += '%';
    }
    return out;
}

}  // namespace kestrova
