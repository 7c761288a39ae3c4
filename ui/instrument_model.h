// What the instruments show and how they answer the mouse, as plain numbers:
// the segment meters' scale and zones, the knob's angle and its response to
// drags and the wheel, and the readout text. No ImGui here; ui/widgets.cpp
// draws from these values.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kestrova {

// ---------------------------------------------------------------------------
// Meters: -60 dB .. 0 dB mapped linearly.

// clamp((level + 60) / 60, 0, 1)
float level_fraction(float level_db);

// Green below -12 dB, amber from -12 up to -3 dB, red from -3 dB.
enum class MeterZone { Green, Amber, Red };
MeterZone meter_zone(float level_db);

inline constexpr int kHorizontalSegments = 36;
inline constexpr int kVerticalRows = 30;

struct Segment {
    MeterZone zone = MeterZone::Green;
    bool lit = false;
};

// What each segment of the horizontal meter shows for a level (segment i
// stands for t = i / 35).
std::array<Segment, kHorizontalSegments> horizontal_segments(float level_db);
// One bar of the vertical meter (row i stands for t = i / 29).
std::array<Segment, kVerticalRows> vertical_rows(float level_db);

// ---------------------------------------------------------------------------
// Knob.

// A point in screen coordinates (y grows downwards).
struct Point {
    float x = 0.0f;
    float y = 0.0f;
};

// The arc the knob sweeps: from -135 degrees (its minimum) through 0,
// straight up, to +135 degrees, in radians.
inline constexpr float kKnobSweep = 4.712389f;   // 270 degrees
inline constexpr float kKnobStart = 2.3561945f;  // 135 degrees

// Pointer angle in radians: -135 deg at min, +135 deg at max, 0 straight up,
// growing clockwise.
float knob_angle(float value, float min, float max);
// Screen point at radius r and angle a around c.
Point knob_point(Point c, float r, float angle);
// A vertical drag of dy points (positive downwards): dragging 200 points
// upwards sweeps the whole range. Clamped.
float knob_after_drag(float value, float min, float max, float dy);
// A wheel delta of s points: s * (max - min) / 400. Clamped.
float knob_after_wheel(float value, float min, float max, float s);
// GLFW reports the wheel in lines; the knob works in points.
inline constexpr float kWheelPointsPerLine = 50.0f;

// The readout's text: at most one decimal, none when the value is whole,
// then a space and the unit ("-24 dB", "1.5 ms").
std::string format_readout(float value, std::string_view unit);
// The same text as a printf format for a drag field on the value ("%.0f dB";
// a "%" in the unit escaped).
std::string readout_format(float value, std::string_view unit);

}  // namespace kestrova
