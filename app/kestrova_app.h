// The interface's one state object. Owned and touched only by the interface
// thread; other threads reach it only through the channels and the stop flag.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "app/channel.h"
#include "app/messages.h"
#include "audio/dsp.h"
#include "config/config.h"

namespace kestrova {

struct KestrovaApp {
    // Fields that own resources, in the order in which they are released.
    std::optional<Receiver<AsyncInitResult>> init_rx;
    std::optional<Sender<HardwareCommand>> hardware_tx;
    std::string status_message = "Detectando hardware de audio...";
    Receiver<AudioLevels> levels_rx;
    Sender<AudioLevels> levels_tx;  // never sends; keeps the levels channel connected
    Sender<AudioBlock> audio_tx;    // never sends; keeps the block channel connected
    std::optional<Receiver<AudioBlock>> audio_rx;  // each transmission receives through a copy
    std::deque<float> level_history;               // at most 180 output_avg_db readings, oldest first
    ServerConfig server;
    EncoderSettings encoder;
    std::vector<std::string> devices{"Inicializando..."};
    std::string selected_device = "Inicializando...";
    std::optional<std::string> metadata_file_path;
    NativeLimiter limiter;
    Sender<NativeLimiter> limiter_tx;
    ConnectionStatus connection_status = Disconnected{};
    std::optional<Receiver<ConnectionStatus>> status_rx;
    StopFlag stop_flag = make_stop_flag();
    // Plain values.
    uint64_t frame_count = 0;
    float meter_in_left_db = -60.0f;
    float meter_in_right_db = -60.0f;
    float meter_out_left_db = -60.0f;
    float meter_out_right_db = -60.0f;
    uint32_t device_sample_rate = 44100;
    uint32_t device_channels = 2;
    bool is_streaming = false;
    bool show_dynamics = false;
    AudioCodec selected_codec = AudioCodec::Opus;
};

}  // namespace kestrova
