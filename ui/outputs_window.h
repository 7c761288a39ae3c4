// The outputs window, opened from the station window: how the main server is
// reached (protocol, TLS), the further servers, the recording, and how each
// output stands while on air.
//
// Thread safety: interface thread only, inside a frame.
#pragma once

#include <imgui.h>

namespace kestrova {

struct KestrovaApp;

// The window, while app.show_outputs and app.show_station hold; its close
// control clears app.show_outputs. Paths chosen in its pickers' dialogs are
// taken in every frame, the window shown or not.
void draw_outputs_window(KestrovaApp& app, const ImVec4& accent);

// What the window holds, inside whatever window is current.
void draw_outputs_window_contents(KestrovaApp& app, const ImVec4& accent);

}  // namespace kestrova
