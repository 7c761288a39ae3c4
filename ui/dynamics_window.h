// The floating Dynamics Processor window at the top right: the four limiter
// knobs, the input and output meters and the level history graph.
//
// Thread safety: interface thread only, inside a frame.
#pragma once

#include <imgui.h>

#include <deque>
#include <functional>

namespace kestrova {

struct KestrovaApp;

// The 240 x 150 level history graph at the cursor.
void draw_level_history(const std::deque<float>& history, float threshold_db, bool power);

// A floating window in the console's frame (panel fill, accent stroke and
// title, 15-point margins), fixed with its `pivot` on `corner` and sized to
// its contents; `open` is cleared by its close control.
void draw_console_window(const char* title, ImVec2 corner, ImVec2 pivot, bool* open,
                         const std::function<void()>& contents);

// The window, while app.show_dynamics holds; its close control clears it.
void draw_dynamics_window(KestrovaApp& app, const ImVec4& accent);

// What the window holds, inside whatever window is current.
void draw_dynamics_window_contents(KestrovaApp& app, const ImVec4& accent);

}  // namespace kestrova
