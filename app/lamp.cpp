/*
 * Reduces the connection, the input, the dead-air watch and the further outputs to one lamp, and
 * gives the words for lamps and output states. lamp_for and all_servers_on_air both count through
 * tally_servers, so they agree on what a server is. Results depend only on the arguments.
 */
#include "app/lamp.h"

#include <variant>

namespace kestrova {
namespace {

// The servers a transmission feeds (the main one and every further one; the
// recording is no server), how many of them are on air, and whether one
// failed.
struct ServerTally {
    // Starts at one for the main server, so with nothing connected 0 == 1 fails and the lamp can't
    // read on air.
    int servers = 1;
    int on_air = 0;
    bool failed = false;
};

ServerTally tally_servers(const ConnectionStatus& status, const OutputReports& outputs) {
    ServerTally tally;
    tally.on_air = std::holds_alternative<Connected>(status) ? 1 : 0;
    tally.failed = std::holds_alternative<Error>(status);
    for (const OutputReport& output : outputs) {
        if (!output.is_server) continue;
        ++tally.servers;
        if (output.state == OutputReport::State::on_air) ++tally.on_air;
        if (output.state == OutputReport::State::failed) tally.failed = true;
    }
    return tally;
}

}  // namespace

Lamp lamp_for(const ConnectionStatus& status, bool input_lost, bool dead_air,
              const OutputReports& outputs) {
    // Comes before the tally: connected servers don't hide a lost input or dead air.
    if (input_lost || dead_air) return Lamp::alarm;
    const ServerTally tally = tally_servers(status, outputs);
    if (tally.on_air == tally.servers) return Lamp::on_air;
    if (tally.on_air > 0) return Lamp::partly_on_air;
    // Reached only with no server on air: one connected and one failed is partly_on_air, none
    // connected and one failed is alarm.
    if (tally.failed) return Lamp::alarm;
    if (std::holds_alternative<Connecting>(status)) return Lamp::linking;
    return Lamp::standby;
}

bool all_servers_on_air(const ConnectionStatus& status, const OutputReports& outputs) {
    const ServerTally tally = tally_servers(status, outputs);
    return tally.on_air == tally.servers;
}

const char* output_state_word(OutputReport::State state) {
    switch (state) {
        case OutputReport::State::on_air:
            return "on_air";
        case OutputReport::State::failed:
            return "failed";
        case OutputReport::State::connecting:
            break;
    }
    return "connecting";
}

const char* lamp_word(Lamp lamp) {
    switch (lamp) {
        case Lamp::linking:
            return "LINKING";
        case Lamp::on_air:
        // Both share a word; all_servers_on_air tells them apart.
        case Lamp::partly_on_air:
            return "ON AIR";
        case Lamp::alarm:
            return "ALARM";
        case Lamp::standby:
            break;
    }
    return "STANDBY";
}

}  // namespace kestrova
