// The transmission actions, side by side: START and STOP of the transmission
// button, and the stop that a device change forces. They run on the
// interface thread over its state object and never wait for anything.
//
// The concepts below name what each action needs of the state, so a state
// that lacks a field (or has one of another type) fails to compile here
// rather than somewhere inside the action.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/messages.h"
#include "config/config.h"
#include "stream/encoder.h"
#include "stream/stream_worker.h"

namespace kestrova {

template <class App>
concept TransmissionState = requires(App& app) {
    { app.is_streaming } -> std::same_as<bool&>;
    { app.stop_flag } -> std::same_as<StopFlag&>;
    { app.status_rx } -> std::same_as<std::optional<Receiver<ConnectionStatus>>&>;
    { app.connection_status } -> std::same_as<ConnectionStatus&>;
    { app.server } -> std::same_as<ServerConfig&>;
    { app.encoder } -> std::same_as<EncoderSettings&>;
    { app.selected_codec } -> std::same_as<AudioCodec&>;
    { app.metadata_file_path } -> std::same_as<std::optional<std::string>&>;
    { app.device_sample_rate } -> std::same_as<uint32_t&>;
    { app.device_channels } -> std::same_as<uint32_t&>;
    { app.audio_rx } -> std::same_as<std::optional<Receiver<AudioBlock>>&>;
};

template <class App>
concept DeviceChangeState = TransmissionState<App> && requires(App& app) {
    { app.selected_device } -> std::same_as<std::string&>;
    { app.awaited_device } -> std::same_as<std::optional<std::string>&>;
    { app.status_message } -> std::same_as<std::string&>;
    { app.hardware_tx } -> std::same_as<std::optional<Sender<HardwareCommand>>&>;
};

// START: a new stop flag and status channel, then the streaming worker.
template <TransmissionState App>
void start_transmission(App& app) {
    app.is_streaming = true;
    app.stop_flag = make_stop_flag();
    auto channel = make_channel<ConnectionStatus>(10);
    app.status_rx = std::move(channel.second);
    app.connection_status = Connecting{};

    // Without a block channel the feeder sees a closed one and the child ends at once.
    Receiver<AudioBlock> audio = app.audio_rx ? *app.audio_rx : make_channel<AudioBlock>(1).second;
    StreamJob job{
        .status_tx = std::move(channel.first),
        .audio_rx = std::move(audio),
        .ip = app.server.ip,
        .port = app.server.port,
        .username = app.server.username,
        .password = app.server.password,
        .mountpoint = app.server.mountpoint,
        .server_type = app.server.server_type,
        .metadata_file_path = app.metadata_file_path,
        .stop_flag = app.stop_flag,
        .encoder_params = make_encoder_params(app.selected_codec, app.encoder,
                                              app.device_sample_rate, app.device_channels),
        .ffmpeg_program = {},  // the one find_ffmpeg() finds
    };
    // A state with station settings sends them with the login, and gets the
    // ends of this transmission's title channels: titles set by automation
    // in, titles that went out back.
    if constexpr (requires { app.station; }) {
        job.station = app.station;
        job.encoder_params.ogg_one_second_pages = app.station.opus_one_second_pages;
        job.protocol = app.station.main_link.protocol;
        job.tls =
            TlsSettings{app.station.main_link.tls, app.station.main_link.tls_certificate_file};
    }
    // A state that shows the other outputs gets this transmission's reports.
    if constexpr (requires {
                      app.outputs;
                      app.outputs_rx;
                  }) {
        auto reports = make_channel<OutputReports>(4);
        job.output_reports = std::move(reports.first);
        app.outputs_rx = std::move(reports.second);
        app.outputs.clear();
    }
    // A state that counts connection attempts counts this transmission's.
    if constexpr (requires { app.attempt; }) app.attempt = 0;
    if constexpr (requires {
                      app.title_tx;
                      app.sent_titles_rx;
                  }) {
        auto titles = make_channel<std::string>(10);
        auto sent = make_channel<std::string>(10);
        app.title_tx = std::move(titles.first);
        job.titles = std::move(titles.second);
        app.sent_titles_rx = std::move(sent.second);
        job.sent_titles = std::move(sent.first);
    }
    if (!start_stream_worker(std::move(job))) {
        app.stop_flag->store(true, std::memory_order_release);
        app.is_streaming = false;
        app.connection_status = Disconnected{};
        app.status_rx.reset();
    }
}

// STOP: the worker is told to end and its later statuses are dropped.
template <TransmissionState App>
void stop_transmission(App& app) {
    app.is_streaming = false;
    app.stop_flag->store(true, std::memory_order_release);
    app.connection_status = Disconnected{};
    app.status_rx.reset();  // later statuses of that worker fail to send and are ignored
}

// A new device was chosen: the audio side opens it, and a running
// transmission ends (the operator starts it again on the new device). The
// status channel stays, so the stopped worker's last status still shows.
template <DeviceChangeState App>
void change_device(App& app) {
    app.awaited_device.reset();  // the operator's choice is what is kept from now on
    if (app.hardware_tx) {
        (void)app.hardware_tx->send(HardwareCommand{SelectDevice{app.selected_device}});
    }
    if (app.is_streaming) {
        app.status_message = "Reiniciando stream por cambio de hardware...";
        app.stop_flag->store(true);
        app.is_streaming = false;
    }
}

}  // namespace kestrova
