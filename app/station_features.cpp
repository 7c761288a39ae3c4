/*
 * Watches the output for dead air, exchanges titles and commands with automation and guards START,
 * each frame working on the shared KestrovaApp. station_level feeds the detector and leaves any
 * change it saw in app.dead_air; station_frame_end acts on that change, then moves titles and
 * commands. A start from a command and the pending start both go through request_start, so a
 * rejected station configuration blocks them alike. station_level must run before
 * station_frame_end in a frame, or the frame counts as one without a reading.
 */
#include "app/station_features.h"

#include <string>
#include <utility>

#include "app/transmission.h"
#include "base/log.h"
#include "base/text_fill.h"
#include "station/alarm_command.h"

namespace kestrova {
namespace {

// Does nothing for `none`, so callers can pass a result straight in. `write_status` governs only
// the status line of a clearing; the log line and the clear command go out either way.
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

// While on air with the alarm on: feeds the detector through `observe` and
// keeps the change it saw for the frame's end.
template <class Observe>
void observe_on_air(KestrovaApp& app, Observe observe) {
    if (!app.is_streaming || !app.station.dead_air_enabled) return;
    const DeadAirChange change = observe(app.dead_air.detector);
    // A later `none` in the same frame must not erase a change, so only real changes are stored.
    // If one frame brings a raise and then a clear, only the clear is acted on.
    if (change != DeadAirChange::none) app.dead_air.change = change;
}

// Readings that stop are no sound at all (capture stopped or stalled); new
// settings start the watch again; off the air (or switched off) there is no
// dead air to watch.
void watch_dead_air(KestrovaApp& app, MonotonicClock::time_point now) {
    DeadAirWatch& watch = app.dead_air;
    if (!watch.levels_this_frame) {
        observe_on_air(app, [&](DeadAirDetector& d) { return d.observe_no_reading(now); });
    }
    watch.levels_this_frame = false;
    const DeadAirSettings settings = dead_air_settings(app.station);
    if (watch.detector.settings() != settings) {
        // Replacing the detector loses its state, so the change reset() returns is acted on first.
        act_on_dead_air(app, watch.detector.reset(), true);
        watch.detector = DeadAirDetector(settings);
    }
    // The exchange empties the slot, so a change is acted on once and not again next frame.
    act_on_dead_air(app, std::exchange(watch.change, DeadAirChange::none), true);
    if (!app.is_streaming || !app.station.dead_air_enabled) {
        // Passes false so that a clearing caused by going off the air leaves the status line as it
        // is.
        act_on_dead_air(app, watch.detector.reset(), false);
    }
}

void take_sent_titles(KestrovaApp& app) {
    std::string sent;
    while (app.sent_titles_rx && app.sent_titles_rx->try_receive(sent) == ReceiveStatus::ok) {
        app.current_title = sent;
        app.title_sent = true;
    }
}

// A title from automation goes to the running transmission's watcher, which
// takes it as if the file had changed; off the air it waits for the next
// START. (Shoutcast takes no titles: there it is never reported sent.)
void hand_waiting_title(KestrovaApp& app) {
    if (!app.is_streaming || !app.title_waiting || !app.title_tx) return;
    // Sends a copy: if the channel does not take it, the title is still waiting and goes out in a
    // later frame.
    if (app.title_tx->try_send(std::string(*app.title_waiting)) == SendStatus::ok) {
        app.title_waiting.reset();
    }
}

void take_control_commands(KestrovaApp& app) {
    while (std::optional<ControlCommand> command = app.control.next_command()) {
        if (std::holds_alternative<ControlStart>(*command)) {
            if (!app.is_streaming) request_start(app);
        } else if (std::holds_alternative<ControlStop>(*command)) {
            if (app.is_streaming) stop_transmission(app);
        } else {
            app.current_title = std::get<ControlTitle>(*command).text;
            // Stays false until take_sent_titles hears from the worker that a title went out.
            app.title_sent = false;
            app.title_waiting = app.current_title;
        }
    }
}

void start_when_ready(KestrovaApp& app) {
    if (!app.start_when_ready || !app.input_ready) return;
    // Cleared before the attempt, so a refused start is not tried again every frame.
    app.start_when_ready = false;
    if (!app.is_streaming) request_start(app);
}

}  // namespace

void request_start(KestrovaApp& app) {
    if (app.station_rejected) {
        app.status_message = kStationRejectedText;
        return;
    }
    start_transmission(app);
}

void publish_station_status(KestrovaApp& app, MonotonicClock::time_point now) {
    if (!app.control.server) return;
    const StatusFacts facts{.lamp = app.lamp,
                            .dead_air = app.dead_air.active(),
                            .status_text = app.status_message,
                            .connection = app.connection_status,
                            .attempt = app.is_streaming ? app.attempt : 0,
                            .output_left_db = app.meter_out_left_db,
                            .output_right_db = app.meter_out_right_db,
                            .title = app.current_title,
                            .title_sent = app.title_sent,
                            .outputs = app.outputs};
    app.control.publish(status_snapshot(facts, now));
}

void station_level(KestrovaApp& app, float output_avg_db, MonotonicClock::time_point now) {
    app.dead_air.levels_this_frame = true;
    observe_on_air(app, [&](DeadAirDetector& d) { return d.observe(output_avg_db, now); });
}

// The order matters. Sent titles come before commands: if "A" is reported sent in the frame that
// brings a command for "B", the current title ends as "B", not yet sent. Waiting titles are handed
// over after the starts, so a transmission begun in this frame gets its title at once. keep() is
// last because a restart drops the command channel, which has been drained by then.
void station_frame_end(KestrovaApp& app, MonotonicClock::time_point now) {
    watch_dead_air(app, now);
    take_sent_titles(app);
    take_control_commands(app);
    start_when_ready(app);
    hand_waiting_title(app);
    app.control.keep(app.station);
}

void persist_station_if_changed(KestrovaApp& app, const StationConfig& before) {
    if (app.station == before) return;
    app.station_rejected = false;
    if (app.save_station_fn) app.save_station_fn(app.station);
}

}  // namespace kestrova
