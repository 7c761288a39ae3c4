// The interface's side of the station features: the dead-air alarm, going
// on air by itself, the local control point and the station settings file.
// All of it runs on the interface thread, from small hooks in the frame
// update; nothing here waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/dead_air.h"
#include "base/channel.h"
#include "base/messages.h"
#include "config/station.h"
#include "station/control_server.h"

namespace kestrova {

struct KestrovaApp;

// What the station features keep between frames.
struct StationState {
    DeadAirDetector dead_air;
    DeadAirChange dead_air_change = DeadAirChange::none;  // of this frame, acted on at its end
    bool levels_this_frame = false;
    bool start_when_ready = false;  // --start or the auto-start setting, until done once
    uint32_t attempt = 0;           // Connecting statuses of the current transmission
    std::optional<std::string> current_title;

    std::unique_ptr<ControlServer> control;
    uint16_t control_port = 0;
    std::string control_token;
    std::optional<Sender<ControlSnapshot>> snapshot_tx;
    std::optional<Receiver<ControlCommand>> command_rx;
    std::string control_text;  // how the control point is, for the station window

    // The alarm commands as being edited in the station window (lines).
    std::optional<std::string> raise_command_edit;
    std::optional<std::string> clear_command_edit;
};

// The status line's texts of the dead-air alarm.
std::string dead_air_raised_text(const StationConfig& station);
inline constexpr std::string_view kDeadAirClearedText = "Audio restablecido: fin del aire muerto.";

DeadAirSettings dead_air_settings(const StationConfig& station);

// Hooks of the frame update, in frame order.
void station_level(KestrovaApp& app, float output_avg_db, MonotonicClock::time_point now);
void station_status(KestrovaApp& app, const ConnectionStatus& status);
// After the statuses and the silent-input alarm: acts on the dead-air change,
// drains control commands and sent titles, starts a pending transmission and
// keeps the control point in step with the settings.
void station_frame_end(KestrovaApp& app, MonotonicClock::time_point now);
// Once the lamp is set: the control point gets the frame's snapshot.
void publish_station_status(KestrovaApp& app, MonotonicClock::time_point now);
// After drawing: station.json is written when the station settings differ
// from `before` (taken at the start of the frame).
void persist_station_if_changed(KestrovaApp& app, const StationConfig& before);

}  // namespace kestrova
