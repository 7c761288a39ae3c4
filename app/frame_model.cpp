/*
 * Brings the application state up to date once per frame from what the other threads have sent.
 * Channels are polled with try_receive until they have nothing more, so a frame doesn't wait for a
 * report. take_reports fixes the order because later steps read what earlier ones wrote: the
 * meters need the last reading, the output reports need is_streaming as the statuses left it, and
 * the lamp needs all of these. persist_if_changed stands apart and compares the state with a
 * record taken earlier in the frame.
 */
#include "app/frame_model.h"

#include <algorithm>
#include <utility>

#include "app/lamp.h"
#include "app/station_features.h"
#include "app/transmission.h"
#include "base/log.h"
#include "base/text_fill.h"

namespace kestrova {
namespace {

// Per step: with no readings a meter at 0 dB needs 55 steps to reach the -60 dB floor (60 / 1.1 =
// 54.5).
constexpr float kMeterFallDb = 1.1f;
constexpr float kRiseCoefficient = 0.85f;
constexpr float kFallCoefficient = 0.04f;

constexpr const char* kSilentInputText =
    "⚠️ ERROR: ENTRADA SILENCIOSA (Verificar Permisos de Micrófono)";

// A weighted mean of target and meter. From -60 toward -10 one step lands on 0.85 * -10 + 0.15 *
// -60 = -17.5; from -10 toward -60 it only gets to 0.04 * -60 + 0.96 * -10 = -12.
float smooth_toward(float meter, float target) {
    const float k = target > meter ? kRiseCoefficient : kFallCoefficient;
    return k * target + (1.0f - k) * meter;
}

}  // namespace

std::string status_text(const ConnectionStatus& status) {
    struct Visitor {
        std::string operator()(const Disconnected&) const { return "Transmisión detenida."; }
        std::string operator()(const Connecting&) const { return "Conectando al servidor..."; }
        std::string operator()(const Connected&) const { return "Conexión exitosa, en vivo."; }
        std::string operator()(const Error& e) const { return "Error de Conexión: " + e.text; }
    };
    return std::visit(Visitor{}, status);
}

void take_init_result(KestrovaApp& app) {
    if (!app.init_rx) return;
    AsyncInitResult result;
    if (app.init_rx->try_receive(result) != ReceiveStatus::ok) return;
    // Worked out before the fields below are overwritten, after which both sides would be equal. A
    // result without a running capture doesn't count as a change, so it restarts nothing.
    const bool format_changed =
        result.capture_running &&
        (result.sample_rate != app.device_sample_rate || result.channels != app.device_channels);
    if (!result.devices.empty()) app.devices = std::move(result.devices);
    app.selected_device = std::move(result.selected_device);
    app.awaited_device = std::move(result.awaited_device);
    app.device_sample_rate = result.sample_rate;
    app.device_channels = result.channels;
    if (!result.status.empty()) app.status_message = std::move(result.status);
    app.input_lost = result.capture_lost;
    app.input_ready = result.capture_running;
    // Used once: after the reset, later detection results show their own status.
    if (app.start_notice) {
        app.status_message = std::move(*app.start_notice);
        app.start_notice.reset();
    }
    if (format_changed && app.is_streaming) {
        // The device came back in another format: the running encoder was
        // started for the old one and would play the new samples at the
        // wrong pitch, so the transmission starts again for the new one.
        const std::string text = fill_text(
            "Formato de entrada nuevo ({} Hz, {} canales): "
            "reiniciando la transmisión",
            app.device_sample_rate, app.device_channels);
        log_line(fill_text("[Audio] {}\n", text));
        stop_transmission(app);
        start_transmission(app);
        app.status_message = text;
    }
}

void push_history(std::deque<float>& history, float value) {
    history.push_back(value);
    while (history.size() > kLevelHistoryLength) history.pop_front();
}

std::optional<AudioLevels> drain_levels(KestrovaApp& app, MonotonicClock::time_point now) {
    std::optional<AudioLevels> last_reading;
    AudioLevels reading;
    // Several readings can be waiting. The graph and the dead-air watch get each of them, while
    // the meters follow only the last.
    while (app.levels_rx.try_receive(reading) == ReceiveStatus::ok) {
        push_history(app.level_history, reading.output_avg_db);
        station_level(app, reading.output_avg_db, now);
        last_reading = reading;
    }
    return last_reading;
}

void move_meters(KestrovaApp& app, const std::optional<AudioLevels>& last_reading, uint32_t steps) {
    float* const meters[] = {&app.meter_in_left_db, &app.meter_in_right_db, &app.meter_out_left_db,
                             &app.meter_out_right_db};
    for (uint32_t step = 0; step < steps; ++step) {
        if (!last_reading) {
            for (float* m : meters) *m -= kMeterFallDb;
            // Needed only in this branch: when there was a reading, drain_levels has already put
            // it in the history.
            push_history(app.level_history, kMeterFloorDb);
        } else {
            const float targets[] = {last_reading->input_left_db, last_reading->input_right_db,
                                     last_reading->output_left_db, last_reading->output_right_db};
            for (size_t i = 0; i < 4; ++i) *meters[i] = smooth_toward(*meters[i], targets[i]);
        }
        // Clamped inside the loop, so each step starts from a value in range and the fall can't
        // run below the floor.
        for (float* m : meters) *m = std::clamp(*m, kMeterFloorDb, 0.0f);
    }
}

uint32_t steps_per_frame(uint32_t display_fps) {
    // Zero has to leave here, before it becomes the divisor below.
    if (display_fps == 0 || display_fps >= 60) return 1;
    // Rounds to the nearest whole step: 30 gives 2, 25 gives 72 / 25 = 2, and 24 gives 72 / 24 =
    // 3.
    return (60 + display_fps / 2) / display_fps;
}

void drain_statuses(KestrovaApp& app) {
    if (!app.status_rx) return;
    ConnectionStatus status;
    while (app.status_rx->try_receive(status) == ReceiveStatus::ok) {
        take_transmission_status(app, std::move(status));
    }
}

void take_transmission_status(KestrovaApp& app, ConnectionStatus status) {
    if (std::holds_alternative<Connecting>(status)) ++app.attempt;
    if (std::holds_alternative<Disconnected>(status)) {
        app.is_streaming = false;
        // Looks only at the status held now: after Error, Connecting, Disconnected the error is
        // gone and the plain stopped text shows.
        if (std::holds_alternative<Error>(app.connection_status)) return;
    }
    app.status_message = status_text(status);
    app.connection_status = std::move(status);
}

void apply_silence_alarm(KestrovaApp& app, const std::optional<AudioLevels>& last_reading) {
    // A frame without readings says nothing about sound, so it neither raises nor ends the alarm.
    if (!last_reading) return;
    if (last_reading->silent) {
        if (app.frame_count % 60 < 30) {
            // What another source wrote in between is what comes back later.
            if (app.status_message != kSilentInputText) {
                app.status_before_alarm = std::move(app.status_message);
            }
            app.status_message = kSilentInputText;
        }
        return;
    }
    // Sound again: the alarm gives the status line back, unless another
    // source has written it since.
    if (app.status_before_alarm && app.status_message == kSilentInputText) {
        app.status_message = std::move(*app.status_before_alarm);
    }
    // Cleared whether or not the text was given back, so a later alarm can't restore an outdated
    // one.
    app.status_before_alarm.reset();
}

void update_lamp(KestrovaApp& app) {
    app.lamp = lamp_for(app.connection_status, app.input_lost, app.dead_air.active(), app.outputs);
}

void take_output_reports(KestrovaApp& app) {
    // Runs after drain_statuses, so a transmission that ended by itself in this frame loses its
    // reports before the lamp is set.
    if (!app.is_streaming) {
        app.outputs.clear();
        app.outputs_rx.reset();
        return;
    }
    if (!app.outputs_rx) return;
    OutputReports reports;
    while (app.outputs_rx->try_receive(reports) == ReceiveStatus::ok)
        app.outputs = std::move(reports);
}

void take_reports(KestrovaApp& app, MonotonicClock::time_point now) {
    const uint32_t steps = steps_per_frame(app.station.display_fps);
    // Counts model steps, not drawn frames: at a cap of 30 it goes up by 2 each frame.
    app.frame_count += steps;
    app.frame_time = now;
    take_init_result(app);
    const std::optional<AudioLevels> last_reading = drain_levels(app, now);
    move_meters(app, last_reading, steps);
    drain_statuses(app);
    take_output_reports(app);
    apply_silence_alarm(app, last_reading);
    station_frame_end(app, now);
    update_lamp(app);
    publish_station_status(app, now);
}

void persist_if_changed(KestrovaApp& app, const AppConfig& before) {
    const AppConfig after = app.current_config();
    // The whole record is compared, so editing only the server also sends the limiter again.
    if (after == before) return;
    // Only the latest settings count: while no capture stream takes them
    // (no device, a failed open), older ones make room for the newest.
    (void)app.limiter_tx.send_replacing_oldest(NativeLimiter(app.limiter));
    if (app.save_settings_fn) app.save_settings_fn(after);
}

}  // namespace kestrova
