// The interface's one state object. Owned and touched only by the interface
// thread; other threads reach it only through the channels and the stop flag.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/lamp.h"
#include "app/station_state.h"
#include "audio/device_discovery.h"
#include "audio/dsp.h"
#include "base/channel.h"
#include "base/messages.h"
#include "config/config.h"
#include "config/station.h"

namespace kestrova {

// Readings kept for the level history graph, oldest first.
inline constexpr size_t kLevelHistoryLength = 180;

// The channel ends and the saved device label that the audio control thread
// starts with.
using AudioControlEnds = AudioControlState;

// What the state needs from the rest of the system: the settings file and the
// audio control thread. The defaults use the real ones; tests pass their own
// (a private settings store, a starter that keeps the audio-side ends).
struct AppEnvironment {
    std::function<LoadedSettings()> load_settings;
    std::function<void(const AppConfig&)> save_settings;
    // Must start the audio control thread (detached) with the given ends.
    std::function<void(AudioControlEnds)> start_audio_control;
    // The station settings file, beside the settings file.
    std::function<LoadedStation()> load_station;
    std::function<void(const StationConfig&)> save_station;
    // Go on air once the device is ready (--start), whatever the settings say.
    bool start_when_ready = false;
    // The time each frame is taken at; empty: the monotonic clock. Tests
    // step a clock of their own instead of waiting.
    std::function<MonotonicClock::time_point()> clock;
};

// The real settings files (in `config_dir` when given, else the user's
// configuration folder) and the real audio control thread.
AppEnvironment default_environment(std::optional<std::filesystem::path> config_dir = {});

struct KestrovaApp {
    // Runs the start-up sequence: channels, saved settings, the first limiter
    // hand-over, the audio control thread, then the loaded settings.
    explicit KestrovaApp(AppEnvironment environment = default_environment());
    // Releases the channel ends in their declared order.
    ~KestrovaApp();
    KestrovaApp(const KestrovaApp&) = delete;
    KestrovaApp& operator=(const KestrovaApp&) = delete;

    // One frame: reads the clock once, takes in the other threads' reports,
    // draws the window and persists changed settings (app/frame_model.h holds
    // the model steps). Needs a current ImGui context between NewFrame and
    // Render.
    void update();

    // The persisted record built from the current state.
    AppConfig current_config() const;

    // Fields that own resources, in the order in which they are released.
    std::optional<Receiver<AsyncInitResult>> init_rx;
    std::optional<Sender<HardwareCommand>> hardware_tx;
    std::string status_message = "Detectando hardware de audio...";
    Receiver<AudioLevels> levels_rx;
    Sender<AudioLevels> levels_tx;  // never sends; keeps the levels channel connected
    Sender<AudioBlock> audio_tx;    // never sends; keeps the block channel connected
    std::optional<Receiver<AudioBlock>> audio_rx;  // each transmission receives through a copy
    // At most kLevelHistoryLength output_avg_db readings, oldest first.
    std::deque<float> level_history;
    ServerConfig server;
    EncoderSettings encoder;
    std::vector<std::string> devices{"Inicializando..."};
    std::string selected_device = "Inicializando...";
    // The operator's saved device while `selected_device` only stands in for
    // it (not listed yet): what the settings keep.
    std::optional<std::string> awaited_device;
    std::optional<std::string> metadata_file_path;
    NativeLimiter limiter;
    Sender<NativeLimiter> limiter_tx;
    ConnectionStatus connection_status = Disconnected{};
    std::optional<Receiver<ConnectionStatus>> status_rx;
    StopFlag stop_flag = make_stop_flag();
    // Plain values.
    uint64_t frame_count = 0;
    // The time the current frame was taken at: what its steps and its
    // drawing count durations to (the on-air clock, the outputs' times).
    MonotonicClock::time_point frame_time{};
    float meter_in_left_db = -60.0f;
    float meter_in_right_db = -60.0f;
    float meter_out_left_db = -60.0f;
    float meter_out_right_db = -60.0f;
    uint32_t device_sample_rate = 44100;
    uint32_t device_channels = 2;
    bool is_streaming = false;
    // The capture stream failed and has not come back: the lamp shows ALARM.
    bool input_lost = false;
    // A capture stream is open and delivering, as the last detection result said.
    bool input_ready = false;
    // The status lamp, set in each frame once its reports are in.
    Lamp lamp = Lamp::standby;
    bool show_dynamics = false;
    AudioCodec selected_codec = AudioCodec::Opus;
    // Writes the settings file (save_settings unless a test replaced it).
    std::function<void(const AppConfig&)> save_settings_fn;
    // A status text from the start-up that the first detection result, which
    // follows within moments, must not hide.
    std::optional<std::string> start_notice;
    // The status line's text from before the silent-input alarm wrote over
    // it, given back when sound returns.
    std::optional<std::string> status_before_alarm;

    // Station features (station.json); nothing of the above depends on them.
    StationConfig station;
    // station.json was there but could not be used: `station` holds the
    // defaults, and START is refused until the operator sets them.
    bool station_rejected = false;
    DeadAirWatch dead_air;
    ControlPoint control;
    StationEdits station_edits;
    bool start_when_ready = false;             // --start or the auto-start setting, until done once
    uint32_t attempt = 0;                      // Connecting statuses of the current transmission
    std::optional<std::string> current_title;  // set by automation, or the last that went out
    bool title_sent = false;                   // whether current_title went out to the server
    std::optional<std::string> title_waiting;  // set by automation, for the next transmission
    bool show_station = false;                 // whether the station window is open
    std::optional<Sender<std::string>> title_tx;          // titles to the running transmission
    std::optional<Receiver<std::string>> sent_titles_rx;  // titles that went out
    // The outputs besides the main server, as the transmission last reported
    // them (empty with one server and no recording, and when off air).
    std::optional<Receiver<OutputReports>> outputs_rx;
    OutputReports outputs;
    bool show_outputs = false;  // whether the outputs window is open
    std::function<void(const StationConfig&)> save_station_fn;
    // Where the frame's time comes from (AppEnvironment::clock).
    std::function<MonotonicClock::time_point()> clock;

  private:
    struct StartUp;
    static StartUp start_up(AppEnvironment& environment);
    explicit KestrovaApp(StartUp&& start);
};

// The limiter settings of the persisted record, both ways.
NativeLimiter limiter_from_settings(const AppConfig& config);
void store_limiter_settings(AppConfig& config, const NativeLimiter& limiter);

inline constexpr const char* kSettingsRejectedText =
    "⚠️ settings.json no válido: guardado aparte como .rejected; revisa los ajustes.";
inline constexpr const char* kStationRejectedText =
    "⚠️ station.json no válido: guardado aparte como .rejected; revisa la emisora y las "
    "salidas "
    "antes de salir al aire.";
inline constexpr const char* kPasswordUnreadableText =
    "No se pudo leer la contraseña guardada; escríbela de nuevo.";

}  // namespace kestrova
