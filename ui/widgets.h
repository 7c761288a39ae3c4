// Console look helpers and the hand-drawn instruments: a rotary knob, a
// horizontal segmented meter, a vertical dual-bar meter, and the device-name
// shortener.
//
// Thread safety: interface thread only, inside a frame. The widgets keep no
// state between frames except the value they are handed.
#pragma once

#include <imgui.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ui/fonts.h"
#include "ui/theme.h"

namespace kestrova {

// ---------------------------------------------------------------------------
// Colours: the palette and its conversions are in ui/theme.h.

// to_straight, faded by the current style alpha, so hand-drawn parts fade with
// their disabled column like ImGui's own widgets.
ImU32 draw_colour(PremultipliedRgba c);

// ---------------------------------------------------------------------------
// Window areas.

// The main window's areas (central area, bottom panel) are placed by the
// code, not by the operator: no title, no moving, resizing or saved layout.
inline constexpr ImGuiWindowFlags kFixedAreaFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollbar |
    ImGuiWindowFlags_NoScrollWithMouse;

// ---------------------------------------------------------------------------
// Fonts and framed groups.

// Makes the text drawn while it lives use `family` at `size_pt`: the baked
// font when there is one, otherwise the current font scaled to that size.
class FontScope {
  public:
    FontScope(FontFamily family, float size_pt);
    ~FontScope();
    FontScope(const FontScope&) = delete;
    FontScope& operator=(const FontScope&) = delete;

  private:
    bool pushed_ = false;
    float old_scale_ = 1.0f;
};

// Text drawn straight onto a draw list at a given size.
ImVec2 text_size(FontFamily family, float size_pt, std::string_view text);
void draw_text(ImDrawList* dl, FontFamily family, float size_pt, ImVec2 pos, ImU32 col,
               std::string_view text);

struct FrameLook {
    PremultipliedRgba fill;
    PremultipliedRgba stroke;
    float stroke_width = 0.0f;
    float rounding = 0.0f;
    float margin_x = 0.0f;    // left and right
    float margin_y = 0.0f;    // top and bottom
    bool fill_width = false;  // span the whole available width
    float min_content_width = 0.0f;
};

// A filled, outlined box around what is drawn between construction and
// destruction. The content area is narrowed by the margins, so widgets that
// take "the rest of the row" stay inside the box.
class FramedGroup {
  public:
    explicit FramedGroup(const FrameLook& look);
    ~FramedGroup();
    FramedGroup(const FramedGroup&) = delete;
    FramedGroup& operator=(const FramedGroup&) = delete;

  private:
    FrameLook look_;
    ImDrawListSplitter splitter_;
    ImDrawList* draw_list_ = nullptr;
    ImVec2 origin_;
    float outer_width_ = 0.0f;
    float saved_work_max_x_ = 0.0f;
    float saved_content_max_x_ = 0.0f;
};

// ---------------------------------------------------------------------------
// Meter model: -60 dB .. 0 dB mapped linearly.

// clamp((level + 60) / 60, 0, 1)
float level_fraction(float level_db);

// Green below -12 dB, amber from -12 up to -3 dB, red from -3 dB.
PremultipliedRgba meter_zone_colour(float level_db);

inline constexpr int kHorizontalSegments = 36;
inline constexpr int kVerticalRows = 30;

struct Segment {
    PremultipliedRgba zone;
    bool lit = false;
};

// What each segment of the horizontal meter shows for a level (segment i
// stands for t = i / 35).
std::array<Segment, kHorizontalSegments> horizontal_segments(float level_db);
// One bar of the vertical meter (row i stands for t = i / 29).
std::array<Segment, kVerticalRows> vertical_rows(float level_db);

// ---------------------------------------------------------------------------
// Knob model.

// Pointer angle in radians: -135 deg at min, +135 deg at max, 0 straight up,
// growing clockwise.
float knob_angle(float value, float min, float max);
// Screen point at radius r and angle a around c.
ImVec2 knob_point(ImVec2 c, float r, float angle);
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

// ---------------------------------------------------------------------------
// Widgets.

void draw_analog_knob(const char* label, float& value, float min, float max, const char* unit);
void draw_vu_meter(const char* label, float level_db);
void draw_vertical_vu_meter(const char* label, float left_db, float right_db);

// A combo box for a narrow field: the face text with a small arrow mark at
// its right end instead of ImGui's square arrow button, which takes a whole
// frame height off the face ("128 kbps" in 70 points showed "128 kbp").
// Used like ImGui::BeginCombo: call ImGui::EndCombo when it returns true.
bool begin_face_combo(const char* id, const char* face, float width);

// Where a face combo's text may go (up to text_max_x) and the corners of its
// arrow mark, for a frame from `min` to `max` with the frame padding.
struct ComboFace {
    float text_max_x = 0.0f;
    ImVec2 mark[3];
};
ComboFace combo_face_layout(ImVec2 min, ImVec2 max, ImVec2 padding);

// Shortens to at most max_chars Unicode scalar values by keeping the first
// and last k = (max_chars - 3) / 2 with "..." between them.
std::string truncate_string(std::string_view text, size_t max_chars);

// Cuts text at the end (adding "...") so that, wrapped at `width` with the
// current font, it is no taller than `height`; unchanged when it fits.
std::string fit_to_box(std::string_view text, float width, float height);

// In a two-column settings table: starts a row with `text` as its caption,
// aligned with the field that follows in the second column.
void field_caption(const char* text);

}  // namespace kestrova
