// The floating station window at the top left, in the Dynamics Processor's
// frame: station information, titles in Ogg streams, the dead-air alarm and
// automation (auto start, the local control point).
//
// Thread safety: interface thread only, inside a frame.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

struct KestrovaApp;

// The caption of the header-row button that opens and closes the window.
inline constexpr std::string_view kStationButton = "📡 EMISORA";

// The window, while app.show_station holds; its close control clears it.
void draw_station_window(KestrovaApp& app, const ImVec4& accent);

// What the window holds, inside whatever window is current.
void draw_station_window_contents(KestrovaApp& app, const ImVec4& accent);

// The outputs window, opened from the station window while app.show_outputs
// holds: the main server's protocol, the further servers, the recording, and
// how each output stands while on air.
void draw_outputs_window(KestrovaApp& app, const ImVec4& accent);
void draw_outputs_window_contents(KestrovaApp& app, const ImVec4& accent);

// "1.5 MB", "640 kB", "12 B".
std::string byte_count_text(uint64_t bytes);

// A command as edited: program and arguments one per line, and back (blank
// lines dropped, each line kept as typed otherwise).
std::string command_lines(const std::vector<std::string>& argv);
std::vector<std::string> command_from_lines(std::string_view text);

}  // namespace kestrova
