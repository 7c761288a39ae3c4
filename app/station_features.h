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

// The dead-air watch: the detector, fed with the output level while on air,
// and the change it saw in this frame, acted on at the frame's end.
struct DeadAirWatch {
    DeadAirDetector detector;
    DeadAirChange change = DeadAirChange::none;
    bool levels_this_frame = false;

    bool active() const { return detector.active(); }
};

// The control point as the interface keeps it: the server and its channel
// ends, the port and token it was started with, and how it is, in words for
// the station window.
struct ControlPoint {
    std::unique_ptr<ControlServer> server;
    uint16_t port = 0;
    std::string token;
    std::optional<Sender<ControlSnapshot>> snapshot_tx;
    std::optional<Receiver<ControlCommand>> command_rx;
    std::string text;

    // Starts, restarts or stops the server to match the settings, making a
    // token when it is on without one. A port that failed is tried again
    // only once the settings change.
    void keep(StationConfig& station);
    // The next command from automation, if one waits.
    std::optional<ControlCommand> next_command();
    // The state /status reports from now on.
    void publish(ControlSnapshot snapshot);
};

// The station window's edit buffers: the alarm commands as being typed, one
// argument a line; empty while the window shows the settings as they are.
struct StationEdits {
    std::optional<std::string> raise_command;
    std::optional<std::string> clear_command;
};

// The status line's texts of the dead-air alarm.
std::string dead_air_raised_text(const StationConfig& station);
inline constexpr std::string_view kDeadAirClearedText = "Audio restablecido: fin del aire muerto.";

DeadAirSettings dead_air_settings(const StationConfig& station);

// Hooks of the frame update, in frame order.
void station_level(KestrovaApp& app, float output_avg_db, MonotonicClock::time_point now);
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
