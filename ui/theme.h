// The console palette (every colour the interface draws with, in one place),
// the colour helpers and the theme applied once at start.
//
// Colours are written the way the design gives them: opaque ones as 0xRRGGBB,
// translucent ones as premultiplied (r, g, b, a) quadruples. Dear ImGui takes
// straight (non-premultiplied) alpha, so every helper here returns a straight
// ImU32 or ImVec4 ready for ImDrawList or ImGui::PushStyleColor.
#pragma once

#include <imgui.h>

#include <cstdint>

namespace kestrova {

// An 8-bit colour with premultiplied alpha, the form the palette is written in.
struct PremultipliedRgba {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const PremultipliedRgba&) const = default;
};

// 0xRRGGBB, opaque.
constexpr PremultipliedRgba rgb_hex(uint32_t rgb) {
    return {static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
            static_cast<uint8_t>(rgb), 255};
}
constexpr PremultipliedRgba premul(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    return {r, g, b, a};
}

namespace palette {
// Shared by the whole console.
inline constexpr PremultipliedRgba accent = rgb_hex(0x26D07C);  // active, selection, meter green
inline constexpr PremultipliedRgba text = rgb_hex(0x919D9D);    // default text, captions
inline constexpr PremultipliedRgba bright_text = rgb_hex(0xC8D2DC);  // title, status line
inline constexpr PremultipliedRgba white = rgb_hex(0xFFFFFF);
inline constexpr PremultipliedRgba transparent = premul(0, 0, 0, 0);
inline constexpr PremultipliedRgba panel = rgb_hex(0x1D252D);  // window and panel fill
inline constexpr PremultipliedRgba amber = rgb_hex(0xFFBE00);
inline constexpr PremultipliedRgba red = rgb_hex(0xFF3C3C);

// Window areas.
inline constexpr PremultipliedRgba central = rgb_hex(0x0D1115);        // central area fill
inline constexpr PremultipliedRgba bottom_panel = rgb_hex(0x0A0C0F);   // also the meter trough
inline constexpr PremultipliedRgba bottom_border = rgb_hex(0x23282D);  // also unlit buttons
inline constexpr PremultipliedRgba card_fill = rgb_hex(0x14191E);
inline constexpr PremultipliedRgba card_stroke =
    rgb_hex(0x2D3741);  // also the vertical meter frame
inline constexpr PremultipliedRgba meters_fill = rgb_hex(0x080808);

// Status display and transmission button.
inline constexpr PremultipliedRgba display_fill = rgb_hex(0x05070A);
inline constexpr PremultipliedRgba display_stroke = rgb_hex(0x191E23);
inline constexpr PremultipliedRgba standby_word = rgb_hex(0x320F0F);
inline constexpr PremultipliedRgba linking_word = rgb_hex(0xFFD23C);
inline constexpr PremultipliedRgba on_air_word = rgb_hex(0xFF3232);  // also ALARM
inline constexpr PremultipliedRgba alarm_time = rgb_hex(0x641414);
inline constexpr PremultipliedRgba stop_fill = rgb_hex(0xDC3C3C);
inline constexpr PremultipliedRgba start_text = rgb_hex(0x0A1E14);

// Buttons of the cards.
inline constexpr PremultipliedRgba button_off = bottom_border;
inline constexpr PremultipliedRgba adv_fill = rgb_hex(0x1E2832);
inline constexpr PremultipliedRgba power_on_fill = rgb_hex(0x191E19);
inline constexpr PremultipliedRgba power_halo = premul(38, 208, 124, 40);
inline constexpr PremultipliedRgba selected_type_fill = rgb_hex(0x143C28);

// Meters.
inline constexpr PremultipliedRgba trough = bottom_panel;
inline constexpr PremultipliedRgba unlit = rgb_hex(0x1E2328);
inline constexpr PremultipliedRgba meter_frame = rgb_hex(0x28323C);  // also the graph frame
inline constexpr PremultipliedRgba scale_text = rgb_hex(0x8C96A0);
inline constexpr PremultipliedRgba meter_name = rgb_hex(0xB4BEC8);
inline constexpr PremultipliedRgba tick = premul(0, 0, 0, 150);
inline constexpr PremultipliedRgba hot_tick = rgb_hex(0xB43232);
inline constexpr PremultipliedRgba cold_tick = rgb_hex(0x46505A);

// Knob.
inline constexpr PremultipliedRgba knob_shadow = premul(0, 0, 0, 180);
inline constexpr PremultipliedRgba knob_ring = rgb_hex(0x3C4650);  // also the BYPASS text
inline constexpr PremultipliedRgba knob_face = rgb_hex(0x1E242A);
inline constexpr PremultipliedRgba knob_face_hovered = rgb_hex(0x283038);
inline constexpr PremultipliedRgba readout_fill = rgb_hex(0x05080C);
inline constexpr PremultipliedRgba readout_stroke = rgb_hex(0x282D32);

// Level history graph.
inline constexpr PremultipliedRgba graph_fill = rgb_hex(0x0F1419);
inline constexpr PremultipliedRgba graph_grid = premul(56, 56, 56, 10);
inline constexpr PremultipliedRgba graph_label = rgb_hex(0x646E78);  // also the bypass curve
inline constexpr PremultipliedRgba bypass_text = knob_ring;
inline constexpr PremultipliedRgba curve = rgb_hex(0x00E6FF);
inline constexpr PremultipliedRgba curve_fill = premul(0, 200, 255, 30);
inline constexpr PremultipliedRgba bypass_fill = premul(100, 110, 120, 20);
}  // namespace palette

// Straight-alpha ImU32 of a premultiplied colour: each channel c becomes
// round(c * 255 / a), clamped to 255; fully transparent gives 0.
ImU32 to_straight(PremultipliedRgba c);
// A straight-alpha ImGui colour (as ImGui passes it around) to premultiplied
// (the inverse of straight_vec4 up to rounding).
PremultipliedRgba premul_from(const ImVec4& straight);
// to_straight as an ImVec4 (for PushStyleColor / TextColored).
ImVec4 straight_vec4(PremultipliedRgba c);

// Colour x f: each of the four premultiplied channels c (alpha included)
// becomes floor(c * f + 0.5) clamped to 0..255. Accent x 0.8 is the
// premultiplied (30, 166, 99, 204).
PremultipliedRgba scale_premultiplied(PremultipliedRgba c, float f);

// to_straight, faded by the current style alpha, so hand-drawn parts fade with
// their disabled column like ImGui's own widgets.
ImU32 draw_colour(PremultipliedRgba c);

// A few palette quadruples carry more colour than alpha (a glow: the POWER
// halo, the level graph's grid and fill). Straight alpha cannot express them,
// so they are drawn with premultiplied blending (src + dst * (1 - a)) while a
// PremultipliedBlend lives. The renderer supplies the draw callback that
// switches its blend mode; without one (headless) the colours fall back to
// the straight-alpha conversion. Anti-aliasing is off meanwhile: its fringe
// vertices keep their colour at zero alpha, which would add light.
void set_premultiplied_blend_callback(ImDrawCallback callback);

class PremultipliedBlend {
  public:
    explicit PremultipliedBlend(ImDrawList* draw_list);
    ~PremultipliedBlend();
    PremultipliedBlend(const PremultipliedBlend&) = delete;
    PremultipliedBlend& operator=(const PremultipliedBlend&) = delete;

    // The colour to draw `c` with inside this scope (faded with the style's alpha).
    ImU32 colour(PremultipliedRgba c) const;

  private:
    ImDrawList* draw_list_;
    bool active_;
    ImDrawListFlags saved_flags_;
};

// ImGui's dark theme with the console overrides: window and child fill
// palette::panel, selection background palette::accent, every text colour
// palette::text.
void apply_theme(ImGuiStyle& style);

}  // namespace kestrova
