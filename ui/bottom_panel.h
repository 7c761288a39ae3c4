#pragma once

#include <imgui.h>

namespace kestrova {

struct KestrovaApp;

// Draws the contents of its container for this frame; called by update().
void draw_bottom_panel_contents(KestrovaApp& app, const ImVec4& accent);

}  // namespace kestrova
