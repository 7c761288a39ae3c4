// Contents of the floating Dynamics Processor window: the four limiter
// knobs, the input and output meters and the level history graph.
//
// Thread safety: interface thread only, inside a frame.
#pragma once

#include <imgui.h>

#include <deque>

namespace kestrova {

struct KestrovaApp;

// The 240 x 150 level history graph at the cursor.
void draw_level_history(const std::deque<float>& history, float threshold_db, bool power);

// Draws the contents of its container for this frame; called by update().
void draw_dynamics_window_contents(KestrovaApp& app, const ImVec4& accent);

}  // namespace kestrova
