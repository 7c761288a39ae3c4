// Font families of the console and the sizes baked for each.
//
// Dear ImGui here stores characters in 16 bits, so it cannot look up the
// emoji of the captions (they lie above U+FFFF). Each of those emoji is baked
// from the symbol font under a private-use code point instead, and ui_text()
// rewrites a caption to use them: draw every caption that may hold an emoji
// through ui_text(), e.g. ImGui::Button(ui_text("📊 ADV").c_str()).
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>

namespace kestrova {

enum class FontFamily { Default, HelveticaBold, DsDigital };

// Bakes every family at every size the interface uses into the atlas (which
// must be empty) and makes the default family's 13-point font the atlas's
// default. Returns false, leaving ImGui's built-in font, if a font is unusable.
// The atlas keeps the baked fonts and their pixels but not what they were
// baked from: it cannot be built again.
bool register_fonts(ImFontAtlas& atlas);

// The font of that family baked at that size in points, or nullptr when the
// fonts are not loaded (headless) or that size was not baked; callers then
// fall back to the current font.
ImFont* get_font(FontFamily family, float size_pt);

// Text drawn straight onto a draw list in `family` at `size_pt` (the current
// font scaled to that size when it is not baked), and its size.
ImVec2 text_size(FontFamily family, float size_pt, std::string_view text);
void draw_text(ImDrawList* dl, FontFamily family, float size_pt, ImVec2 pos, ImU32 col,
               std::string_view text);

// The caption with each emoji that has a baked glyph replaced by its
// private-use stand-in; every other character is kept as it is.
std::string ui_text(std::string_view utf8);

}  // namespace kestrova
