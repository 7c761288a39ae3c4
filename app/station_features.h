// The interface's side of the station features: the dead-air alarm, going
// on air by itself, the local control point and the station settings file,
// as small hooks of the frame update. All of it runs on the interface
// thread and nothing here waits; the hooks are handed the frame's time.
#pragma once

#include "app/kestrova_app.h"
#include "base/messages.h"
#include "config/station.h"

namespace kestrova {

// START as the operator or automation asks for it. While the station
// settings could not be read, the transmission would go out with their
// defaults (the main server without TLS, no further servers, no recording):
// it is refused, and the status line says why, until they are set again.
void request_start(KestrovaApp& app);

// Hooks of the frame update, in frame order.
void station_level(KestrovaApp& app, float output_avg_db, MonotonicClock::time_point now);
// After the statuses and the silent-input alarm: acts on the dead-air change,
// drains control commands and sent titles, starts a pending transmission and
// keeps the control point in step with the settings.
void station_frame_end(KestrovaApp& app, MonotonicClock::time_point now);
// Once the lamp is set: the control point gets the frame's snapshot.
void publish_station_status(KestrovaApp& app, MonotonicClock::time_point now);
// After drawing: station.json is written when the station settings differ
// from `before` (taken at the start of the frame). Settings the operator
// changed replace ones that could not be read, and START is allowed again.
void persist_station_if_changed(KestrovaApp& app, const StationConfig& before);

}  // namespace kestrova
