// What the interface keeps for the station features, below the state object
// that holds it: the dead-air watch, the local control point, the station
// window's edit buffers, and the snapshot GET /status answers from. Nothing
// here knows KestrovaApp; the frame's hooks (app/station_features.h) drive
// these with the state's values.
//
// Thread safety: interface thread only; nothing here waits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/lamp.h"
#include "audio/dead_air.h"
#include "base/channel.h"
#include "base/messages.h"
#include "config/station.h"
#include "station/control_server.h"

namespace kestrova {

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

// What GET /status tells, as the frame that publishes it sees it.
struct StatusFacts {
    Lamp lamp = Lamp::standby;
    bool dead_air = false;
    const std::string& status_text;
    const ConnectionStatus& connection;
    uint32_t attempt = 0;  // of the running transmission; 0 when none runs
    float output_left_db = -60.0f;
    float output_right_db = -60.0f;
    const std::optional<std::string>& title;
    bool title_sent = false;
    const OutputReports& outputs;
};

// The snapshot for /status at the frame's time `now` (uptimes count to it).
ControlSnapshot status_snapshot(const StatusFacts& facts, MonotonicClock::time_point now);

}  // namespace kestrova
