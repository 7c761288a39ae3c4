// The model half of a frame: what the interface thread does with the other
// threads' reports and with the operator's edits, as plain functions of the
// application state. None of them needs an ImGui context, so tests run them
// directly; KestrovaApp::update() calls them around the drawing.
//
// Thread safety: interface thread only (they touch KestrovaApp).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "app/kestrova_app.h"
#include "base/messages.h"
#include "config/config.h"

namespace kestrova {

inline constexpr float kMeterFloorDb = -60.0f;

// The status-line text for a transmission status.
std::string status_text(const ConnectionStatus& status);

// The detection result of the audio control thread, if one arrived: the
// device list (a non-empty one replaces the old), the opened device, its
// format, the status line (unless the result has no status; a waiting start
// notice goes there instead) and whether the input is lost or ready.
void take_init_result(KestrovaApp& app);

// Every waiting meter reading goes into the level history and to the
// dead-air watch, as read at `now`; the last one is returned (nothing when
// the frame had none).
std::optional<AudioLevels> drain_levels(KestrovaApp& app, MonotonicClock::time_point now);

// Appends one reading, dropping the oldest beyond kLevelHistoryLength.
void push_history(std::deque<float>& history, float value);

// The four meters move toward the last reading (fast rise, slow fall); with
// no reading they fall and the history gets a floor entry. Each step is one
// frame of the continuous redraw; a frame at a capped rate takes `steps`.
void move_meters(KestrovaApp& app, const std::optional<AudioLevels>& last_reading,
                 uint32_t steps = 1);

// The model's steps in one frame at a display rate (0: every refresh, taken
// as 60 a second): at a cap the meters, the level graph and the blinking
// warning move by elapsed time and look as they do at the full rate.
uint32_t steps_per_frame(uint32_t display_fps);

// Every waiting transmission status; the last one sets the display and the
// status line.
void drain_statuses(KestrovaApp& app);
// Takes one status from the transmission's worker into the state (a
// Connecting one counts an attempt). The
// worker's Disconnected reaches the interface only when it ended by itself
// (STOP lets go of the receiver first): the button then returns to START,
// and an error it reported before ending stays on the lamp and the line.
void take_transmission_status(KestrovaApp& app, ConnectionStatus status);

// A silent reading blinks the silent-input warning on the status line: it
// shows in the first 30 of every 60 frames. The first reading with sound
// puts back the text the warning wrote over.
void apply_silence_alarm(KestrovaApp& app, const std::optional<AudioLevels>& last_reading);

// The lamp from the connection, the other outputs, the input and the
// dead-air watch as they are now.
void update_lamp(KestrovaApp& app);

// The newest report of the other outputs, if one came; none once the
// transmission is over.
void take_output_reports(KestrovaApp& app);

// Everything the frame takes in before drawing, in order: the frame counter
// and the frame's time `now`, the detection result, the readings, the
// meters, the statuses, the alarm, the station features' part of the frame
// (app/station_features.h), then the lamp, which the control point's report
// carries.
void take_reports(KestrovaApp& app, MonotonicClock::time_point now);

// The decision to save: when the settings differ from `before` (taken at the
// start of the frame), the limiter is handed to the capture side and the
// settings are saved.
void persist_if_changed(KestrovaApp& app, const AppConfig& before);

}  // namespace kestrova
