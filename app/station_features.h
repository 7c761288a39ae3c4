// The interface's side of the station features: the dead-air alarm, going
// on air by itself, the local control point and the station settings file,
// as small hooks of the frame update. All of it runs on the interface
// thread and nothing here waits; the hooks are handed the frame's time.
#pragma once

#include "app/kestrova_app.h"
#include "base/messages.h"
#include "config/station.h"

namespace kestrova {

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
