// The bottom panel: the status display (state word and on-air time), the
// status line, and the START/STOP transmission button.
//
// Thread safety: interface thread only, inside a frame.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <string>

#include "app/lamp.h"
#include "base/messages.h"
#include "ui/readouts.h"
#include "ui/theme.h"

namespace kestrova {

struct KestrovaApp;

struct StatusLook {
    const char* word;
    PremultipliedRgba word_colour;
    std::string time;
    PremultipliedRgba time_colour;
};

// What the status display shows for the lamp at the moment `now` (the
// frame's time); the clock runs while the connection is up.
StatusLook status_look(Lamp lamp, const ConnectionStatus& status, PremultipliedRgba accent,
                       MonotonicClock::time_point now);

// The panel along the bottom edge of the display, as tall as last frame's
// contents within 80..120 points. Returns its top edge, where the central
// area ends.
float draw_bottom_panel(KestrovaApp& app, const ImVec4& accent);

// What the panel holds, inside whatever window is current.
void draw_bottom_panel_contents(KestrovaApp& app, const ImVec4& accent);

}  // namespace kestrova
