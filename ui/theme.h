// Console palette, colour helpers and the theme applied once at start.
//
// Colours are written the way the design gives them: opaque ones as "#RRGGBB",
// translucent ones as premultiplied (r, g, b, a) quadruples. Dear ImGui takes
// straight (non-premultiplied) alpha, so every helper here returns a straight
// ImU32 ready for ImDrawList or ImGui::PushStyleColor.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrova {

inline constexpr const char* kAccentHex = "#26D07C";        // active, selection, meter green
inline constexpr const char* kTextHex = "#919D9D";          // default text
inline constexpr const char* kPanelHex = "#1D252D";         // window and panel fill
inline constexpr const char* kCentralHex = "#0D1115";       // central area fill
inline constexpr const char* kBottomPanelHex = "#0A0C0F";   // bottom panel fill, meter trough
inline constexpr const char* kBottomBorderHex = "#23282D";  // bottom panel stroke

// An 8-bit colour with premultiplied alpha, the form the palette is written in.
struct PremultipliedRgba {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const PremultipliedRgba&) const = default;
};

// Parses "#RRGGBB" (opaque) or "#RRGGBBAA" (premultiplied, alpha last); the '#'
// is optional. Nothing for any other text.
std::optional<PremultipliedRgba> parse_hex(std::string_view text);

// Straight-alpha ImU32 of a premultiplied colour: each channel c becomes
// round(c * 255 / a), clamped to 255; fully transparent gives 0.
ImU32 to_straight(PremultipliedRgba c);
// The premultiplied form of a straight-alpha ImU32 (inverse of to_straight up to rounding).
PremultipliedRgba to_premultiplied(ImU32 straight);

// "#RRGGBB" as an opaque ImU32. The palette texts are constants and always
// parse; a malformed text gives opaque magenta so the mistake is visible.
ImU32 color_hex(const char* hex);
// Same colour as an ImVec4 (for PushStyleColor / TextColored).
ImVec4 color_hex_vec4(const char* hex);

// A premultiplied quadruple, e.g. premultiplied(0, 0, 0, 180), as a straight ImU32.
ImU32 premultiplied(uint8_t r, uint8_t g, uint8_t b, uint8_t a);

// Colour x f: each of the four premultiplied channels c (alpha included)
// becomes floor(c * f + 0.5) clamped to 0..255. Accent x 0.8 is the
// premultiplied (30, 166, 99, 204).
PremultipliedRgba scale_premultiplied(PremultipliedRgba c, float f);
// The same on an ImU32 (straight alpha in, straight alpha out); for opaque
// inputs from color_hex this is exact: scale_color(color_hex(kAccentHex), 0.8f)
// == premultiplied(30, 166, 99, 204).
ImU32 scale_color(ImU32 straight, float f);
ImU32 scale_color(const char* hex, float f);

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
// #1D252D, selection background #26D07C, every text colour #919D9D.
void apply_theme(ImGuiStyle& style);

}  // namespace kestrova
