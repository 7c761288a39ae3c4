// The floating station window at the top left, in the Dynamics Processor's
// frame: station information, titles in Ogg streams, the dead-air alarm and
// automation (auto start, the local control point), and the button that
// opens the outputs window (ui/outputs_window.h).
//
// Thread safety: interface thread only, inside a frame.
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

struct KestrovaApp;

// The window, while app.show_station holds; its close control clears it.
void draw_station_window(KestrovaApp& app, const ImVec4& accent);

// What the window holds, inside whatever window is current.
void draw_station_window_contents(KestrovaApp& app, const ImVec4& accent);

// A command as edited: program and arguments one per line, and back (blank
// lines dropped, each line kept as typed otherwise).
std::string command_lines(const std::vector<std::string>& argv);
std::vector<std::string> command_from_lines(std::string_view text);

}  // namespace kestrova
