// Font families of the console and the sizes baked for each.
#pragma once

struct ImFont;

namespace kestrova {

enum class FontFamily { Default, HelveticaBold, DsDigital };

// The font of that family baked at that size in points, or nullptr when the
// fonts are not loaded (headless) or that size was not baked; callers then
// fall back to the current font.
ImFont* get_font(FontFamily family, float size_pt);

}  // namespace kestrova
