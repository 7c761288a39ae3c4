// The status lamp: one value for whether the program reaches its listeners,
// covering the connection, the further servers, a lost input and dead air.
// The bottom panel shows it and the control point reports it, so the two
// never disagree. Plain functions of values: no state object here.
#pragma once

#include "base/messages.h"

namespace kestrova {

// With several servers, `partly_on_air` is some of them on air, not all.
enum class Lamp { standby, linking, on_air, partly_on_air, alarm };

// A connection error, a lost input or dead air is an alarm whatever the
// connection does; otherwise the lamp follows the connection. With further
// servers (`outputs`, the recording not counted) the lamp is ON AIR only
// while every server is, partly on air while some are, and an alarm when
// none is and one of them failed.
Lamp lamp_for(const ConnectionStatus& status, bool input_lost, bool dead_air,
              const OutputReports& outputs = {});

// Whether the main server and every further one are on air, whatever the
// input and the dead-air watch say.
bool all_servers_on_air(const ConnectionStatus& status, const OutputReports& outputs);

// "STANDBY", "LINKING", "ON AIR" (also partly) or "ALARM".
const char* lamp_word(Lamp lamp);

// "connecting", "on_air" or "failed".
const char* output_state_word(OutputReport::State state);

}  // namespace kestrova
