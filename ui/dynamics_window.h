// The floating Dynamics Processor window at the top right: the four limiter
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

// The window, while app.show_dynamics holds; its close control clears it.
void draw_dynamics_window(KestrovaApp& app, const ImVec4& accent);

// What the window holds, inside whatever window is current.
void draw_dynamics_window_contents(KestrovaApp& app, const ImVec4& accent);

}  // namespace kestrova
