/*
 * Builds the application state from an AppEnvironment, turns it back into a persisted record, and
 * takes it apart at the end. The public constructor lets start_up make the channels, load the
 * settings and start the audio control thread, then delegates to the private one, which moves the
 * results into the members. The audio side gets its ends during start_up, before the KestrovaApp
 * members exist, so the two sides meet only through the channels.
 */
#include "app/kestrova_app.h"

#include <utility>

namespace kestrova {

// Carries everything start_up makes to the private constructor, so members can be initialised
// directly from it. The field order must match the positional list that start_up returns: swapping
// two neighbouring bools there would still compile.
struct KestrovaApp::StartUp {
    Receiver<AudioLevels> levels_rx;
    Sender<AudioLevels> levels_tx;
    Sender<AudioBlock> audio_tx;
    Receiver<AudioBlock> audio_rx;
    Sender<NativeLimiter> limiter_tx;
    Receiver<AsyncInitResult> init_rx;
    Sender<HardwareCommand> hardware_tx;
    std::optional<AppConfig> loaded;
    bool password_unreadable = false;
    bool settings_rejected = false;
    std::function<void(const AppConfig&)> save_settings;
    LoadedStation station;
    std::function<void(const StationConfig&)> save_station;
    bool start_when_ready = false;
    std::function<MonotonicClock::time_point()> clock;
};

// Covers the same five fields as store_limiter_settings. A field added to only one of them would
// be lost between saving and loading.
NativeLimiter limiter_from_settings(const AppConfig& config) {
    NativeLimiter limiter;
    limiter.drive_db = config.limiter_drive_db;
    limiter.threshold_db = config.limiter_threshold_db;
    limiter.attack_ms = config.limiter_attack_ms;
    limiter.release_ms = config.limiter_release_ms;
    limiter.enabled = config.limiter_enabled;
    return limiter;
}

void store_limiter_settings(AppConfig& config, const NativeLimiter& limiter) {
    config.limiter_enabled = limiter.enabled;
    config.limiter_drive_db = limiter.drive_db;
    config.limiter_threshold_db = limiter.threshold_db;
    config.limiter_attack_ms = limiter.attack_ms;
    config.limiter_release_ms = limiter.release_ms;
}

// Moves the save functions and the clock out of `env`, so the environment is used up afterwards.
KestrovaApp::StartUp KestrovaApp::start_up(AppEnvironment& env) {
    // Levels and audio-block channels first; the first ends go to the audio side.
    auto [levels_first_tx, levels_rx] = make_channel<AudioLevels>(100);
    auto [audio_first_tx, audio_rx] = make_channel<AudioBlock>(200);

    LoadedSettings loaded_settings;
    if (env.load_settings) loaded_settings = env.load_settings();
    std::optional<AppConfig>& loaded = loaded_settings.config;

    auto [limiter_tx, limiter_rx] = make_channel<NativeLimiter>(10);
    auto [init_tx, init_rx] = make_channel<AsyncInitResult>(1);
    auto [hardware_tx, hardware_rx] = make_channel<HardwareCommand>(10);

    // Copied while the first ends are still whole; further down they are moved to the audio side.
    Sender<AudioLevels> levels_tx = levels_first_tx;
    Sender<AudioBlock> audio_tx = audio_first_tx;

    // Before the audio control thread exists, so its first capture callback
    // already finds the saved limiter settings.
    (void)limiter_tx.send_replacing_oldest(loaded ? limiter_from_settings(*loaded)
                                                  : NativeLimiter());

    std::optional<std::string> saved_device;
    // Copied, not moved: `loaded` goes on to the constructor, which takes the selected device from
    // it too.
    if (loaded) saved_device = loaded->selected_audio_device;
    // Without a starter, the ends meant for the audio side are dropped when this function returns,
    // and no detection result arrives.
    if (env.start_audio_control) {
        env.start_audio_control(AudioControlEnds{.levels_tx = std::move(levels_first_tx),
                                                 .audio_tx = std::move(audio_first_tx),
                                                 .init_tx = std::move(init_tx),
                                                 .limiter_rx = std::move(limiter_rx),
                                                 .hardware_rx = std::move(hardware_rx),
                                                 .saved_device = std::move(saved_device)});
    }

    LoadedStation station;
    if (env.load_station) station = env.load_station();

    return KestrovaApp::StartUp{std::move(levels_rx),
                                std::move(levels_tx),
                                std::move(audio_tx),
                                std::move(audio_rx),
                                std::move(limiter_tx),
                                std::move(init_rx),
                                std::move(hardware_tx),
                                std::move(loaded),
                                loaded_settings.password_unreadable,
                                loaded_settings.rejected,
                                std::move(env.save_settings),
                                std::move(station),
                                std::move(env.save_station),
                                env.start_when_ready,
                                std::move(env.clock)};
}

KestrovaApp::KestrovaApp(AppEnvironment environment) : KestrovaApp(start_up(environment)) {}

// Each initialiser takes its own part of `s`, so their order doesn't matter. A missing station
// record becomes a default StationConfig, and an empty clock becomes MonotonicClock::now.
KestrovaApp::KestrovaApp(StartUp&& s)
    : init_rx(std::move(s.init_rx)),
      hardware_tx(std::move(s.hardware_tx)),
      levels_rx(std::move(s.levels_rx)),
      levels_tx(std::move(s.levels_tx)),
      audio_tx(std::move(s.audio_tx)),
      audio_rx(std::move(s.audio_rx)),
      limiter_tx(std::move(s.limiter_tx)),
      save_settings_fn(std::move(s.save_settings)),
      station(s.station.station.value_or(StationConfig{})),
      station_rejected(s.station.rejected),
      save_station_fn(std::move(s.save_station)),
      clock(s.clock ? std::move(s.clock) : [] { return MonotonicClock::now(); }) {
    // This is the member, which the fallback above keeps from being empty; s.clock may already be
    // moved from.
    frame_time = clock();
    // Settings that could not be read never send a transmission to the
    // default server by themselves: the operator looks first.
    start_when_ready =
        (s.start_when_ready || station.auto_start) && !s.settings_rejected && !station_rejected;
    dead_air.detector = DeadAirDetector(dead_air_settings(station));
    // The start-up notices: when several apply, the last one here shows.
    if (s.password_unreadable) {
        // Set in both places: the line shows the text at once, and take_init_result writes
        // start_notice again over the first detection result's status.
        status_message = kPasswordUnreadableText;
        start_notice = kPasswordUnreadableText;
    }
    if (station_rejected) {
        status_message = kStationRejectedText;
        start_notice = kStationRejectedText;
    }
    if (s.settings_rejected) {
        status_message = kSettingsRejectedText;
        start_notice = kSettingsRejectedText;
    }
    // Without a saved record the members keep their declared defaults, which agrees with the
    // default limiter start_up has already sent.
    if (!s.loaded) return;
    const AppConfig& c = *s.loaded;
    server = c.server;
    encoder = c.encoder;
    selected_codec = c.selected_codec;
    selected_device = c.selected_audio_device;
    metadata_file_path = c.metadata_file_path;
    limiter = limiter_from_settings(c);
    (void)limiter_tx.send_replacing_oldest(NativeLimiter(limiter));
}

namespace {
// Lets go of a channel end now instead of at the end of the destructor.
template <class End>
void release(End& end) {
    // The local takes over the end and is destroyed on return; the member stays behind, moved
    // from, for its normal destruction.
    End gone = std::move(end);
}
}  // namespace

KestrovaApp::~KestrovaApp() {
    // Members would go in reverse declaration order; the channel ends above
    // the plain values go in declared order instead, hardware_tx first, which
    // ends the audio control thread and its capture stream. The other fields
    // hold nothing another thread is waiting on.
    init_rx.reset();
    hardware_tx.reset();
    // Not optional, so it goes through release() where the optional ends use reset().
    release(levels_rx);
    release(levels_tx);
    release(audio_tx);
    audio_rx.reset();
    release(limiter_tx);
    status_rx.reset();
}

AppConfig KestrovaApp::current_config() const {
    // Starts from a default record: a persisted field that isn't copied here would be saved with
    // its default value, so a new setting needs a line here and one in the constructor.
    AppConfig c;
    c.selected_codec = selected_codec;
    c.server = server;
    c.encoder = encoder;
    // With saved device A missing and B standing in, the record keeps A; writing B would lose the
    // operator's choice at the next save.
    c.selected_audio_device = awaited_device.value_or(selected_device);
    c.metadata_file_path = metadata_file_path;
    store_limiter_settings(c, limiter);
    return c;
}

}  // namespace kestrova
