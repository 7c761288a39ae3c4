#include "app/station_features.h"

#include <utility>

#include "app/kestrova_app.h"
#include "app/transmission.h"
#include "base/log.h"
#include "base/text_fill.h"
#include "station/alarm_command.h"

namespace kestrova {
namespace {

void act_on_dead_air(KestrovaApp& app, DeadAirChange change, bool write_status) {
    if (change == DeadAirChange::raised) {
        app.status_message = dead_air_raised_text(app.station);
        log_line(fill_text("[Alarma] Aire muerto: salida bajo {} dBFS durante {} s\n",
                           app.station.dead_air_threshold_db, app.station.dead_air_seconds));
        start_alarm_command(app.station.dead_air_raise_command);
    } else if (change == DeadAirChange::cleared) {
        if (write_status) app.status_message = std::string(kDeadAirClearedText);
        log_line("[Alarma] Fin del aire muerto\n");
        start_alarm_command(app.station.dead_air_clear_command);
    }
}

void take_control_commands(KestrovaApp& app) {
    StationState& st = app.station_state;
    if (!st.command_rx) return;
    ControlCommand command;
    while (st.command_rx->try_receive(command) == ReceiveStatus::ok) {
        if (std::holds_alternative<ControlStart>(command)) {
            if (!app.is_streaming) start_transmission(app);
        } else if (std::holds_alternative<ControlStop>(command)) {
            if (app.is_streaming) stop_transmission(app);
        } else {
            std::string title = std::get<ControlTitle>(command).text;
            // The running transmission's watcher takes it as if the file had
            // changed; without one it waits for the next START.
            if (app.title_tx) (void)app.title_tx->try_send(std::string(title));
            st.current_title = std::move(title);
        }
    }
}

void keep_control_point(KestrovaApp& app) {
    StationState& st = app.station_state;
    StationConfig& station = app.station;
    if (station.control_enabled && station.control_token.empty()) {
        station.control_token = make_control_token();
    }
    const bool wanted = station.control_enabled && !station.control_token.empty();
    const bool same = st.control && st.control_port == station.control_port &&
                      st.control_token == station.control_token;
    if (wanted == static_cast<bool>(st.control) && (!wanted || same)) return;
    // Once a port fails, try it again only when the settings change.
    if (wanted && !st.control && st.control_port == station.control_port &&
        st.control_token == station.control_token && !st.control_text.empty()) {
        return;
    }

    st.control.reset();
    st.snapshot_tx.reset();
    st.command_rx.reset();
    st.control_port = station.control_port;
    st.control_token = station.control_token;
    if (!wanted) {
        st.control_text.clear();
        return;
    }
    auto snapshots = make_channel<ControlSnapshot>(1);
    auto commands = make_channel<ControlCommand>(10);
    auto started = ControlServer::start(station.control_port, station.control_token,
                                        std::move(snapshots.second), std::move(commands.first));
    if (auto* failure = std::get_if<std::string>(&started)) {
        st.control_text =
            fill_text("No se pudo abrir el puerto {}: {}", station.control_port, *failure);
        return;
    }
    st.control = std::move(std::get<std::unique_ptr<ControlServer>>(started));
    st.snapshot_tx = std::move(snapshots.first);
    st.command_rx = std::move(commands.second);
    st.control_text = fill_text("Control activo en 127.0.0.1:{}", st.control->port());
}

}  // namespace

void publish_station_status(KestrovaApp& app, MonotonicClock::time_point now) {
    StationState& st = app.station_state;
    if (!st.snapshot_tx) return;
    ControlSnapshot s;
    s.dead_air = st.dead_air.active();
    s.state = lamp_word(app.lamp);
    s.status_text = app.status_message;
    if (auto* connected = std::get_if<Connected>(&app.connection_status)) {
        s.uptime_seconds = std::chrono::duration<double>(now - connected->since).count();
    }
    s.attempt = app.is_streaming ? st.attempt : 0;
    s.output_left_db = app.meter_out_left_db;
    s.output_right_db = app.meter_out_right_db;
    s.title = st.current_title;
    // The server answers from the newest snapshot: one it has not taken yet
    // makes room for this one.
    (void)st.snapshot_tx->send_replacing_oldest(std::move(s));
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

void station_level(KestrovaApp& app, float output_avg_db, MonotonicClock::time_point now) {
    StationState& st = app.station_state;
    st.levels_this_frame = true;
    if (!app.is_streaming || !app.station.dead_air_enabled) return;
    DeadAirChange change = st.dead_air.observe(output_avg_db, now);
    if (change != DeadAirChange::none) st.dead_air_change = change;
}

void station_status(KestrovaApp& app, const ConnectionStatus& status) {
    if (std::holds_alternative<Connecting>(status)) ++app.station_state.attempt;
}

void station_frame_end(KestrovaApp& app, MonotonicClock::time_point now) {
    StationState& st = app.station_state;

    // No reading in a frame is no sound at all (capture stopped or stalled).
    if (!st.levels_this_frame) station_level(app, -60.0f, now);
    st.levels_this_frame = false;
    if (st.dead_air.settings().threshold_db != dead_air_settings(app.station).threshold_db ||
        st.dead_air.settings().duration != dead_air_settings(app.station).duration ||
        st.dead_air.settings().recovery != dead_air_settings(app.station).recovery) {
        act_on_dead_air(app, st.dead_air.reset(), true);
        st.dead_air = DeadAirDetector(dead_air_settings(app.station));
    }
    act_on_dead_air(app, std::exchange(st.dead_air_change, DeadAirChange::none), true);
    // Off the air (or switched off) there is no dead air to watch.
    if (!app.is_streaming || !app.station.dead_air_enabled) {
        act_on_dead_air(app, st.dead_air.reset(), false);
    }

    std::string sent;
    while (app.sent_titles_rx && app.sent_titles_rx->try_receive(sent) == ReceiveStatus::ok) {
        st.current_title = sent;
    }

    take_control_commands(app);
    if (st.start_when_ready && app.input_ready) {
        st.start_when_ready = false;
        if (!app.is_streaming) start_transmission(app);
    }
    keep_control_point(app);
}

void persist_station_if_changed(KestrovaApp& app, const StationConfig& before) {
    if (app.station != before && app.save_station_fn) app.save_station_fn(app.station);
}

}  // namespace kestrova
