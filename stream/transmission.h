// The START and STOP actions of the transmission button, over the interface's
// state object. Run on the interface thread only; neither waits for anything.
//
// `App` needs: is_streaming (bool), stop_flag (StopFlag), status_rx
// (std::optional<Receiver<ConnectionStatus>>), connection_status
// (ConnectionStatus), server (ServerConfig), encoder (EncoderSettings),
// selected_codec (AudioCodec), metadata_file_path (std::optional<std::string>),
// device_sample_rate and device_channels (uint32_t) and audio_rx
// (std::optional<Receiver<AudioBlock>>).
#pragma once

#include <utility>

#include "app/channel.h"
#include "app/messages.h"
#include "stream/encoder.h"
#include "stream/stream_worker.h"

namespace kestrova {

template <class App>
void start_transmission(App& app) {
    app.is_streaming = true;
    app.stop_flag = make_stop_flag();
    auto channel = make_channel<ConnectionStatus>(10);
    app.status_rx = std::move(channel.second);
    app.connection_status = Connecting{};

    // Without a block channel the feeder sees a closed one and the child ends at once.
    Receiver<AudioBlock> audio = app.audio_rx ? *app.audio_rx : make_channel<AudioBlock>(1).second;
    StreamJob job{std::move(channel.first),
                  std::move(audio),
                  app.server.ip,
                  app.server.port,
                  app.server.username,
                  app.server.password,
                  app.server.mountpoint,
                  app.server.server_type,
                  app.metadata_file_path,
                  app.stop_flag,
                  make_encoder_params(app.selected_codec, app.encoder, app.device_sample_rate,
                                      app.device_channels),
                  {}};
    if (!start_stream_worker(std::move(job))) {
        app.stop_flag->store(true, std::memory_order_release);
        app.is_streaming = false;
        app.connection_status = Disconnected{};
        app.status_rx.reset();
    }
}

template <class App>
void stop_transmission(App& app) {
    app.is_streaming = false;
    app.stop_flag->store(true, std::memory_order_release);
    app.connection_status = Disconnected{};
    app.status_rx.reset();  // later statuses of that worker fail to send and are ignored
}

}  // namespace kestrova
