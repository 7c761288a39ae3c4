// The central area of the main window.
//
// Thread safety: interface thread only, inside a frame.
#pragma once

#include <imgui.h>

#include "ui/theme.h"

namespace kestrova {

struct KestrovaApp;

// The source name under which the window program registers the header's
// logo (ui/images.h).
inline constexpr const char* kLogoSourceName = "bytes://../assets/logo.png";

// The colour the renderer clears the window to before each frame: the
// central area's fill. The area paints no background of its own, so the
// largest surface of the window is filled once (by the clear) instead of
// twice, which is most of the cost of a frame on a software renderer.
inline constexpr PremultipliedRgba kWindowBackdrop = palette::central;

// The area above the bottom panel (whose top edge is `bottom_top`): the
// header, the three setting cards and the output meters, scrolling when
// they do not fit.
void draw_central_area(KestrovaApp& app, const ImVec4& accent, float bottom_top);

// What the area holds, inside whatever window is current.
void draw_central_area_contents(KestrovaApp& app, const ImVec4& accent);

}  // namespace kestrova
