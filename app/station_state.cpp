/*
 * Keeps the control server in step with the station settings and turns the interface's state into
 * the texts, detector settings and snapshot that the station features use. ControlPoint::keep owns
 * the server's life and its two channels: snapshots go in through publish, commands come out
 * through next_command, and both do nothing while no server runs.
 */
#include "app/station_state.h"

#include <chrono>
#include <utility>
#include <variant>

#include "base/text_fill.h"

namespace kestrova {

// Meant to be called every frame: it returns early unless the wanted state, the port or the token
// differs from what the server was started with. With a server on port 8000, a setting of 8001
// passes both checks and leads to a restart.
void ControlPoint::keep(StationConfig& station) {
    if (station.control_enabled && station.control_token.empty()) {
        station.control_token = make_control_token();
    }
    const bool wanted = station.control_enabled && !station.control_token.empty();
    const bool settings_same = port == station.control_port && token == station.control_token;
    if (wanted == static_cast<bool>(server) && (!wanted || settings_same)) return;
    if (wanted && !server && settings_same && !text.empty()) return;  // failed on these

    // The old server lets go of the port before the new one binds it.
    server.reset();
    snapshot_tx.reset();
    command_rx.reset();
    // Recorded before the start is tried, so that after a failure the check above recognises the
    // same settings.
    port = station.control_port;
    token = station.control_token;
    if (!wanted) {
        text.clear();
        return;
    }
    // One slot is enough for snapshots, as only the newest counts; commands queue up to ten.
    auto snapshots = make_channel<ControlSnapshot>(1);
    auto commands = make_channel<ControlCommand>(10);
    auto started =
        ControlServer::start(port, token, std::move(snapshots.second), std::move(commands.first));
    if (auto* failure = std::get_if<std::string>(&started)) {
        text = fill_text("No se pudo abrir el puerto {}: {}", port, *failure);
        // The server and both channel ends stay empty here; the text marks the failure.
        return;
    }
    server = std::move(std::get<std::unique_ptr<ControlServer>>(started));
    snapshot_tx = std::move(snapshots.first);
    command_rx = std::move(commands.second);
    text = fill_text("Control activo en 127.0.0.1:{}", server->port());
}

std::optional<ControlCommand> ControlPoint::next_command() {
    ControlCommand command;
    if (!command_rx || command_rx->try_receive(command) != ReceiveStatus::ok) return std::nullopt;
    return command;
}

void ControlPoint::publish(ControlSnapshot snapshot) {
    // The server answers from the newest snapshot: one it has not taken yet
    // makes room for this one.
    if (snapshot_tx) (void)snapshot_tx->send_replacing_oldest(std::move(snapshot));
}

std::string dead_air_raised_text(const StationConfig& station) {
    return fill_text("⚠️ ALARMA: AIRE MUERTO (salida bajo {} dBFS durante {} s)",
                     station.dead_air_threshold_db, station.dead_air_seconds);
}

DeadAirSettings dead_air_settings(const StationConfig& station) {
    DeadAirSettings s;
    s.threshold_db = static_cast<float>(station.dead_air_threshold_db);
    s.duration = std::chrono::seconds(station.dead_air_seconds);
    s.recovery = std::chrono::seconds(station.dead_air_recovery_seconds);
    return s;
}

// Copies the facts into a snapshot that no longer refers to the interface's state.
ControlSnapshot status_snapshot(const StatusFacts& facts, MonotonicClock::time_point now) {
    ControlSnapshot s;
    s.dead_air = facts.dead_air;
    s.state = lamp_word(facts.lamp);
    s.status_text = facts.status_text;
    // Only a live connection has a start time; otherwise the uptime keeps the snapshot's default.
    // Connected at 10.0 s and published at 12.5 s gives 2.5.
    if (auto* connected = std::get_if<Connected>(&facts.connection)) {
        s.uptime_seconds = std::chrono::duration<double>(now - connected->since).count();
    }
    s.attempt = facts.attempt;
    s.output_left_db = facts.output_left_db;
    s.output_right_db = facts.output_right_db;
    s.title = facts.title;
    s.title_sent = facts.title_sent;
    // Taken from the connections and not from the lamp, which shows an alarm for dead air or a
    // lost input even while every server is on air.
    s.all_servers_on_air = all_servers_on_air(facts.connection, facts.outputs);
    for (const OutputReport& output : facts.outputs) {
        ControlSnapshot::Output o;
        o.name = output.name;
        o.state = output_state_word(output.state);
        o.reason = output.reason;
        if (output.state == OutputReport::State::on_air) {
            o.uptime_seconds = std::chrono::duration<double>(now - output.since).count();
        }
        o.bytes_sent = output.bytes_sent;
        o.attempt = output.attempt;
        s.outputs.push_back(std::move(o));
    }
    return s;
}

}  // namespace kestrova
