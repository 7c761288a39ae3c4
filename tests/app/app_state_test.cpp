// The application state's start-up and the model half of its frame (what
// the frame takes in and whether it saves), with no ImGui context: the real
// channels, a settings store and an audio side held by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "app/command_line.h"
#include "app/frame_model.h"
#include "app/kestrova_app.h"
#include "app/transmission.h"
#include "config/config.h"
#include "config/secret_store.h"
#include "platform/files.h"
#include "support/temp_folder.h"

namespace kestrova {
namespace {

// Runs KestrovaApp with no window and no audio device, the test playing the audio side. make_app()
// builds the state from an AppEnvironment whose callbacks return the given settings, record what
// is saved and keep the audio side's channel ends. A test then puts reports into those channels,
// calls frame() and reads the state, the recorded saves or the limiter hand-overs. frame() takes
// the reports in first and compares the settings afterwards, so a report that changes a setting is
// saved in the same frame. Tests that walk through a table of cases build a new app for each one.
class AppFrameTest : public ::testing::Test {
  protected:
    // Releases the app while the members its callbacks write to still exist; app_ is declared
    // first, so the fixture's own destruction would release it last. Tests also call this between
    // cases. It leaves saved_ and frames_ as they are.
    void TearDown() override { app_.reset(); }

    // The default argument stands for a first run, with no settings to load. The returned
    // reference is valid until the next make_app() or TearDown(), since app_ owns the object.
    KestrovaApp& make_app(LoadedSettings loaded = {}) {
        AppEnvironment env;
        // Captured by copy, because `loaded` is a parameter and a reference to it would dangle if
        // the callback ran after make_app() returned.
        env.load_settings = [loaded] { return loaded; };
        // frame() raises frames_ after the save step, so the number kept here is the zero-based
        // index of the frame that saved.
        env.save_settings = [this](const AppConfig& c) { saved_.push_back({frames_, c}); };
        env.start_audio_control = [this](AudioControlEnds ends) {
            // What the audio control thread would find in the limiter channel
            // before it opens its first stream.
            NativeLimiter first;
            // Takes one message and leaves what is handed over later in the channel, where
            // drain_limiter() finds it.
            if (ends.limiter_rx.try_receive(first) == ReceiveStatus::ok) limiter_at_start_ = first;
            // emplace drops the ends of an earlier app, so audio_ belongs to the newest one.
            audio_.emplace(std::move(ends));
        };
        app_ = std::make_unique<KestrovaApp>(std::move(env));
        return *app_;
    }

    // A frame of KestrovaApp::update() without its drawing.
    void frame() {
        // The snapshot has to come before take_reports(): persist_if_changed() looks for a
        // difference from it, and a later one would already contain what the reports changed.
        const AppConfig before = app_->current_config();
        take_reports(*app_, MonotonicClock::now());
        persist_if_changed(*app_, before);
        ++frames_;
    }

    // The channel holds 100 readings between two frames, so a test that sends more without calling
    // frame() fails here. ASSERT_EQ leaves this helper only; the calling test goes on with the
    // failure recorded.
    void send_levels(const AudioLevels& l) {
        ASSERT_EQ(app_->levels_tx.try_send(AudioLevels(l)), SendStatus::ok);
    }

    // Empties the channel, so a second call returns just the hand-overs made since the first. The
    // result is in sending order, the newest at the back.
    std::vector<NativeLimiter> drain_limiter() {
        std::vector<NativeLimiter> out;
        NativeLimiter l;
        while (audio_->limiter_rx.try_receive(l) == ReceiveStatus::ok) out.push_back(l);
        return out;
    }

    // One call of save_settings: the index of the frame it came in and the settings it was given.
    struct Save {
        int frame;
        AppConfig config;
    };
    std::unique_ptr<KestrovaApp> app_;
    std::optional<AudioControlEnds> audio_;
    // Stays empty if the limiter channel held nothing when the audio side was started, which is
    // how a missing early hand-over would show.
    std::optional<NativeLimiter> limiter_at_start_;
    std::vector<Save> saved_;
    int frames_ = 0;
};

// The first field, the mean of the two output levels, is the value that goes into level_history:
// outputs of -30 and -40 give an entry of -35.
AudioLevels levels(float in_l, float in_r, float out_l, float out_r, bool silent = false) {
    return AudioLevels{(out_l + out_r) / 2.0f, in_l, in_r, out_l, out_r, silent};
}

// With nothing loaded, the state shows placeholder texts until the first detection result arrives,
// and building it must not save anything: the defaults are not written back as if they were a
// choice.
TEST_F(AppFrameTest, FirstRunStartsWithDefaultsAndNoSavedDevice) {
    KestrovaApp& app = make_app();
    ASSERT_TRUE(audio_.has_value());
    EXPECT_FALSE(audio_->saved_device.has_value());
    EXPECT_EQ(app.status_message, "Detectando hardware de audio...");
    EXPECT_EQ(app.selected_device, "Inicializando...");
    EXPECT_EQ(app.devices, std::vector<std::string>{"Inicializando..."});
    EXPECT_EQ(app.selected_codec, AudioCodec::Opus);
    EXPECT_EQ(app.server, ServerConfig{});
    EXPECT_FALSE(app.limiter.enabled);
    // There is no status channel until a transmission starts, so frames before that have no
    // connection status to take.
    EXPECT_FALSE(app.status_rx.has_value());
    EXPECT_TRUE(std::holds_alternative<Disconnected>(app.connection_status));
    ASSERT_TRUE(limiter_at_start_.has_value());
    EXPECT_FALSE(limiter_at_start_->enabled);
    EXPECT_FLOAT_EQ(limiter_at_start_->threshold_db, -1.0f);
    EXPECT_TRUE(drain_limiter().empty());  // one hand-over only without settings
    EXPECT_TRUE(saved_.empty());
}

// The hand-over found at start must already carry the loaded drive and release. If the audio side
// were started before the settings were read, it would find the defaults there, with the limiter
// off.
TEST_F(AppFrameTest, LoadedSettingsReachTheStateAndTheAudioSideBeforeItStarts) {
    AppConfig saved;
    saved.selected_codec = AudioCodec::Mp3;
    saved.server.ip = "127.0.0.1";
    saved.encoder.bitrate = 192;
    saved.selected_audio_device = "Mic (USB) [PulseAudio]";
    saved.metadata_file_path = "/tmp/now_playing.txt";
    saved.limiter_enabled = true;
    saved.limiter_drive_db = 6.0f;
    saved.limiter_threshold_db = -3.0f;
    saved.limiter_attack_ms = 5.0f;
    saved.limiter_release_ms = 250.0f;
    KestrovaApp& app = make_app(saved);

    EXPECT_EQ(audio_->saved_device, std::optional<std::string>("Mic (USB) [PulseAudio]"));
    ASSERT_TRUE(limiter_at_start_.has_value());
    EXPECT_TRUE(limiter_at_start_->enabled);
    EXPECT_FLOAT_EQ(limiter_at_start_->drive_db, 6.0f);
    EXPECT_FLOAT_EQ(limiter_at_start_->release_ms, 250.0f);
    // The second hand-over, after the loaded values were applied.
    const auto later = drain_limiter();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_FLOAT_EQ(later[0].threshold_db, -3.0f);

    // Comparing the whole AppConfig catches a setting that is read but not put back by
    // current_config(); such a setting would be lost at the next save.
    EXPECT_EQ(app.current_config(), saved);
    EXPECT_EQ(app.selected_device, "Mic (USB) [PulseAudio]");
}

// The first detection result comes soon after start and brings a status text of its own, which
// would wipe the password notice before anyone could read it. The notice therefore outlasts one
// result and gives way to the second.
TEST_F(AppFrameTest, UnreadableSavedPasswordIsToldAndOutlastsTheFirstDetection) {
    AppConfig saved;
    saved.server.password = "";
    saved.selected_audio_device = "Mic (USB) [PulseAudio]";
    LoadedSettings loaded(saved);
    // A separate flag beside the settings, so the notice does not depend on what the password
    // field contains.
    loaded.password_unreadable = true;
    KestrovaApp& app = make_app(loaded);
    EXPECT_EQ(app.server.password, "");
    EXPECT_EQ(app.status_message, "No se pudo leer la contraseña guardada; escríbela de nuevo.");

    // Sends a result as the audio side would and runs the frame that takes it in. Only the status
    // text differs between the two calls, so what changes the outcome is their order.
    auto detect = [&](const char* status) {
        ASSERT_EQ(audio_->init_tx.try_send(
                      AsyncInitResult{{}, "Mic (USB) [PulseAudio]", status, 48000, 2}),
                  SendStatus::ok);
        frame();
    };
    detect("Entrada Activa: Mic (USB)");
    EXPECT_EQ(app.status_message, "No se pudo leer la contraseña guardada; escríbela de nuevo.");
    detect("Entrada Activa: Line In");  // a later device change writes as usual
    EXPECT_EQ(app.status_message, "Entrada Activa: Line In");
}

// Each case is one step of the meter. Rising from -60 to a reading of -10 gives -60 + 0.85 * 50 =
// -17.5; falling from -10 to -60 gives -10 - 0.04 * 50 = -12. Without a reading, -59.5 - 1.1 would
// be -60.6 and stops at -60. In the last case -1 + 0.85 * 7 = 4.95 ends at 0, so the limit applies
// to the moved meter: limiting the reading first would give -0.15.
TEST_F(AppFrameTest, MetersFallRiseAndStayInRange) {
    struct Case {
        const char* name;
        float start_db;
        // No value means that no reading is sent, so the frame takes the fixed fall of 1.1 instead
        // of moving towards a level.
        std::optional<float> reading_db;
        float expected_db;
    };
    const Case cases[] = {
        {"no reading lowers 0 by 1.1", 0.0f, std::nullopt, -1.1f},
        {"no reading stops at the floor", -59.5f, std::nullopt, -60.0f},
        {"rising moves 85% of the gap", -60.0f, -10.0f, -17.5f},
        {"falling moves 4% of the gap", -10.0f, -60.0f, -12.0f},
        {"readings above 0 are clamped", -1.0f, 6.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new app for each case, so neither meter positions nor readings carry over from the one
        // before.
        TearDown();
        SetUp();
        KestrovaApp& app = make_app();
        app.meter_in_left_db = app.meter_in_right_db = c.start_db;
        app.meter_out_left_db = app.meter_out_right_db = c.start_db;
        if (c.reading_db) {
            const float r = *c.reading_db;
            send_levels(levels(r, r, r, r));
        }
        frame();
        EXPECT_NEAR(app.meter_in_left_db, c.expected_db, 1e-4f);
        EXPECT_NEAR(app.meter_in_right_db, c.expected_db, 1e-4f);
        EXPECT_NEAR(app.meter_out_left_db, c.expected_db, 1e-4f);
        EXPECT_NEAR(app.meter_out_right_db, c.expected_db, 1e-4f);
    }
}

TEST_F(AppFrameTest, EachMeterFollowsItsOwnLevelOfTheLastReading) {
    KestrovaApp& app = make_app();
    send_levels(levels(-1.0f, -1.0f, -1.0f, -1.0f));  // superseded in the same frame
    send_levels(levels(-10.0f, -20.0f, -30.0f, -40.0f));
    frame();
    EXPECT_NEAR(app.meter_in_left_db, -17.5f, 1e-4f);
    EXPECT_NEAR(app.meter_in_right_db, -26.0f, 1e-4f);
    EXPECT_NEAR(app.meter_out_left_db, -34.5f, 1e-4f);
    EXPECT_NEAR(app.meter_out_right_db, -43.0f, 1e-4f);
    // Both readings went into the history; no -60 for a frame that had readings.
    EXPECT_EQ(app.level_history, (std::deque<float>{-1.0f, -35.0f}));
}

// Meters, history and frame count advance in steps of a 60 per second rate, and a capped frame
// makes up for several: 60 / 30 = 2, 60 / 15 = 4. A rate of 0 means no cap and gives one step.
TEST_F(AppFrameTest, AFrameAtACappedRateMovesAsTheFramesItStandsFor) {
    EXPECT_EQ(steps_per_frame(0), 1u);
    EXPECT_EQ(steps_per_frame(30), 2u);
    EXPECT_EQ(steps_per_frame(15), 4u);
    // Readings come at the audio's pace whatever the frame rate: one per
    // full-rate frame for the first 40 of them, then none for 60.
    auto run = [&](uint32_t fps) {
        TearDown();
        SetUp();
        KestrovaApp& app = make_app();
        app.station.display_fps = fps;
        const uint32_t steps = steps_per_frame(fps);
        // Both runs cover 100 steps: 100 frames of one step, or 25 frames of four.
        for (uint32_t f = 0; f < 100 / steps; ++f) {
            for (uint32_t s = 0; s < steps; ++s) {
                // f * steps + s is the index of the full-rate step, so both runs send the same 40
                // readings. At 15 frames per second they fall into frames 0 to 9, four in each,
                // and the remaining 15 frames get none.
                if (f * steps + s < 40) send_levels(levels(-6.0f, -12.0f, -6.0f, -12.0f));
            }
            frame();
        }
        return std::tuple(app.meter_in_left_db, app.meter_out_right_db, app.level_history,
                          app.frame_count);
    };
    const auto full = run(0);
    const auto capped = run(15);
    EXPECT_NEAR(std::get<0>(capped), std::get<0>(full), 1e-4f);
    EXPECT_NEAR(std::get<1>(capped), std::get<1>(full), 1e-4f);
    // frame_count also counts steps, not drawn frames, which keeps the blinking of the silence
    // alarm at the same pace under a cap.
    EXPECT_EQ(std::get<3>(capped), std::get<3>(full));
    // Each run ends with 100 entries: 40 readings and 60 of -60, so a capped frame without
    // readings has to add four entries, not one.
    EXPECT_EQ(std::get<2>(capped), std::get<2>(full));
}

TEST_F(AppFrameTest, HistoryKeepsTheNewest180Entries) {
    KestrovaApp& app = make_app();
    // 100 readings (the channel's capacity) in each of two frames, then an empty frame.
    for (int f = 0; f < 2; ++f) {
        // The second round of 100 sends succeeds only because frame() emptied the channel after
        // the first.
        for (int i = 0; i < 100; ++i) {
            // Each reading has its own value, a multiple of 0.25 that a float holds exactly, so an
            // entry tells which reading it came from.
            const float v = -static_cast<float>(f * 100 + i) * 0.25f;
            send_levels(AudioLevels{v, v, v, v, v, false});
        }
        frame();
    }
    frame();
    // 200 readings and one empty frame make 201 entries; the oldest 21, readings 0 to 20, are
    // dropped.
    ASSERT_EQ(app.level_history.size(), 180u);
    // Readings 21..199 then the empty frame's -60.
    EXPECT_FLOAT_EQ(app.level_history.front(), -21 * 0.25f);
    EXPECT_FLOAT_EQ(app.level_history[178], -199 * 0.25f);
    EXPECT_FLOAT_EQ(app.level_history.back(), -60.0f);
    // Frames without readings add entries too, so the limit has to hold for them as well.
    for (int i = 0; i < 300; ++i) frame();
    EXPECT_EQ(app.level_history.size(), 180u);
}

// An error's own text follows a fixed prefix, so the reason the worker gave reaches the operator
// unchanged.
TEST_F(AppFrameTest, StatusTexts) {
    const std::pair<ConnectionStatus, std::string> cases[] = {
        {Disconnected{}, "Transmisión detenida."},
        {Connecting{}, "Conectando al servidor..."},
        {Connected{MonotonicClock::now()}, "Conexión exitosa, en vivo."},
        {Error{"Dirección inválida"}, "Error de Conexión: Dirección inválida"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text);
}

// With further servers the lamp is ON AIR only while every server is on air
// (the recording does not count), partly on air while some are, and an alarm
// when none is and one failed.
TEST(Lamp, FollowsEveryServer) {
    using State = OutputReport::State;
    auto output = [](const char* name, bool is_server, State state) {
        OutputReport report;
        report.name = name;
        report.is_server = is_server;
        report.state = state;
        return report;
    };
    auto server = [&](State state) { return output("Servidor 2", true, state); };
    // The recording is an output but not a server, so its failure must leave the lamp at ON AIR
    // while every server is on air.
    const OutputReport recording_failed = output("Grabación", false, State::failed);
    const ConnectionStatus on_air = Connected{MonotonicClock::now()};
    const ConnectionStatus failing = Error{"Reconectando en 5s... (intento #2)"};
    struct Case {
        ConnectionStatus main;
        OutputReports outputs;
        Lamp lamp;
    };
    // One server on air outweighs a failed one, giving partly on air rather than an alarm. With
    // none on air, a single failure is enough for the alarm even while another is still
    // connecting; linking is left for the case where nothing has failed.
    const Case cases[] = {
        {on_air, {}, Lamp::on_air},
        {on_air, {server(State::on_air), recording_failed}, Lamp::on_air},
        {on_air, {server(State::on_air), server(State::connecting)}, Lamp::partly_on_air},
        {failing, {server(State::on_air)}, Lamp::partly_on_air},
        {failing, {server(State::failed)}, Lamp::alarm},
        {Connecting{}, {server(State::failed)}, Lamp::alarm},
        {Connecting{}, {server(State::connecting)}, Lamp::linking},
        {failing, {}, Lamp::alarm},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lamp_for(c.main, false, false, c.outputs), c.lamp) << &c - cases;
        // A lost input overrides the outputs, including the rows where every server is on air.
        EXPECT_EQ(lamp_for(c.main, true, false, c.outputs), Lamp::alarm);  // a lost input
        // What the status reports of the servers does not hang on the input.
        EXPECT_EQ(all_servers_on_air(c.main, c.outputs), c.lamp == Lamp::on_air) << &c - cases;
    }
    // Partly on air shows the same word as fully on air, so the word alone does not tell the two
    // states apart.
    EXPECT_STREQ(lamp_word(Lamp::partly_on_air), "ON AIR");
}

// Both statuses wait in the channel when the frame runs. Taking just one per frame would show
// "Conectando al servidor..." here and the refusal a frame late.
TEST_F(AppFrameTest, StatusesAreDrainedAndTheLastOneWins) {
    KestrovaApp& app = make_app();
    auto [tx, rx] = make_channel<ConnectionStatus>(10);
    app.status_rx = rx;
    ASSERT_EQ(tx.try_send(ConnectionStatus(Connecting{})), SendStatus::ok);
    ASSERT_EQ(tx.try_send(ConnectionStatus(Error{"Servidor rechazó la conexión"})), SendStatus::ok);
    frame();
    EXPECT_EQ(app.status_message, "Error de Conexión: Servidor rechazó la conexión");
    ASSERT_TRUE(std::holds_alternative<Error>(app.connection_status));
    EXPECT_EQ(std::get<Error>(app.connection_status).text, "Servidor rechazó la conexión");

    // A disconnected status channel yields nothing and stays in place.
    { auto gone = std::move(tx); }
    // A marker text that no status produces: if the closed channel were taken for a status, this
    // line would be overwritten.
    app.status_message = "kept";
    frame();
    EXPECT_EQ(app.status_message, "kept");
    EXPECT_TRUE(app.status_rx.has_value());
}

// The worker's last status is Disconnected, whatever ended it. It must give the START button back,
// but if it also replaced an Error before it, the operator would never see why the transmission
// ended.
TEST_F(AppFrameTest, WorkerEndingByItselfReturnsTheButtonAndKeepsItsReason) {
    struct Case {
        std::vector<ConnectionStatus> statuses;
        std::string text;
        bool alarm;
    };
    const Case cases[] = {
        // The encoder could not start: its reason stays, with the ALARM lamp.
        {{Connecting{}, Connected{MonotonicClock::now()}, Error{"No se encontró FFmpeg (Opus)"},
          Disconnected{}},
         "Error de Conexión: No se encontró FFmpeg (Opus)",
         true},
        // Ended with no reason given.
        {{Connecting{}, Disconnected{}}, "Transmisión detenida.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TearDown();
        KestrovaApp& app = make_app();
        // tx lives to the end of the case, so it is the Disconnected status that ends the
        // streaming state here, not the closing of the channel.
        auto [tx, rx] = make_channel<ConnectionStatus>(10);
        app.status_rx = rx;
        app.is_streaming = true;
        for (const ConnectionStatus& s : c.statuses) {
            ASSERT_EQ(tx.try_send(ConnectionStatus(s)), SendStatus::ok);
            // A frame after each status, so the error and the final Disconnected are taken in
            // separately, and the reason has to survive from one frame to the next.
            frame();
        }
        EXPECT_FALSE(app.is_streaming);
        EXPECT_EQ(app.status_message, c.text);
        EXPECT_EQ(std::holds_alternative<Error>(app.connection_status), c.alarm);
    }
}

// An empty device list or an empty status text in a result means "no change", so the audio side
// can report one thing without erasing the others. The lost flag has no such value and is taken
// from each result, which is why the list update repeats it as true.
TEST_F(AppFrameTest, LostInputAndDeviceListUpdatesFromTheAudioSide) {
    KestrovaApp& app = make_app();
    auto send = [&](AsyncInitResult r) {
        ASSERT_EQ(audio_->init_tx.try_send(r), SendStatus::ok);
        frame();
    };
    send({{"Mic [PulseAudio]"}, "Mic [PulseAudio]", "Entrada Activa: Mic", 48000, 2, false});
    // Puts a connection text on the line between the two results, so the loss has something to
    // replace.
    app.status_message = "Conexión exitosa, en vivo.";
    const std::string lost =
        "⚠️ Entrada perdida: Mic [PulseAudio] (Entity killed). Esperando a que vuelva...";
    send({{}, "Mic [PulseAudio]", lost, 48000, 2, true});
    EXPECT_TRUE(app.input_lost);
    EXPECT_EQ(app.status_message, lost);
    // A list update alone changes neither the status line nor the lamp.
    send({{"Mic [PulseAudio]", "USB [PulseAudio]"}, "Mic [PulseAudio]", "", 48000, 2, true});
    EXPECT_EQ(app.devices, (std::vector<std::string>{"Mic [PulseAudio]", "USB [PulseAudio]"}));
    EXPECT_EQ(app.status_message, lost);
    EXPECT_TRUE(app.input_lost);
    // The same device coming back clears the lamp through the flag and the old warning through the
    // new text.
    send({{}, "Mic [PulseAudio]", "Entrada Activa: Mic", 48000, 2, false});
    EXPECT_FALSE(app.input_lost);
    EXPECT_EQ(app.status_message, "Entrada Activa: Mic");
}

// The alarm shows while frame_count % 60 is below 30: 29 and 60 (remainder 0) show it, 30 and 59
// do not. The last two cases hold the other conditions: the reading must be marked silent, and
// there must be a reading in that frame.
TEST_F(AppFrameTest, SilentInputAlarmIn30Of60Frames) {
    const std::string alarm = "⚠️ ERROR: ENTRADA SILENCIOSA (Verificar Permisos de Micrófono)";
    struct Case {
        uint64_t frame_count;  // the value update() sees after raising it
        bool silent;
        bool reading;
        bool alarm;
    };
    const Case cases[] = {
        {29, true, true, true}, {30, true, true, false}, {59, true, true, false},
        {60, true, true, true}, {1, false, true, false}, {1, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame_count);
        TearDown();
        SetUp();
        KestrovaApp& app = make_app();
        // One less than the case's value, because the frame raises the counter before it looks at
        // it.
        app.frame_count = c.frame_count - 1;
        if (c.reading) send_levels(levels(-60, -60, -60, -60, c.silent));
        frame();
        EXPECT_EQ(app.status_message == alarm, c.alarm);
    }
}

// The alarm is written after the statuses are taken in, so it wins the line. It replaces the text
// only: connection_status still follows the worker, and the lamp with it.
TEST_F(AppFrameTest, AlarmOverridesAStatusOfTheSameFrame) {
    KestrovaApp& app = make_app();
    auto [tx, rx] = make_channel<ConnectionStatus>(10);
    app.status_rx = rx;
    ASSERT_EQ(tx.try_send(ConnectionStatus(Connecting{})), SendStatus::ok);
    send_levels(levels(-60, -60, -60, -60, true));
    frame();  // frame 1: 1 % 60 < 30
    EXPECT_EQ(app.status_message,
              "⚠️ ERROR: ENTRADA SILENCIOSA (Verificar Permisos de Micrófono)");
    EXPECT_TRUE(std::holds_alternative<Connecting>(app.connection_status));
}

TEST_F(AppFrameTest, SoundReturningClearsTheAlarmAndRestoresTheStatusLine) {
    const std::string alarm = "⚠️ ERROR: ENTRADA SILENCIOSA (Verificar Permisos de Micrófono)";
    KestrovaApp& app = make_app();
    auto [tx, rx] = make_channel<ConnectionStatus>(10);
    app.status_rx = rx;
    app.status_message = "Entrada Activa: Mic";
    // Every frame gets a reading of its own, since a frame without one neither raises the alarm
    // nor counts as sound returning.
    auto frames = [&](int n, bool silent) {
        for (int i = 0; i < n; ++i) {
            send_levels(levels(-60, -60, -60, -60, silent));
            frame();
        }
    };

    // Frames 1 to 10 lie in the lit half of the blink, so the alarm has replaced the line when
    // sound returns in frame 11.
    frames(10, true);
    EXPECT_EQ(app.status_message, alarm);
    frames(1, false);
    EXPECT_EQ(app.status_message, "Entrada Activa: Mic");
    frames(5, false);
    EXPECT_EQ(app.status_message, "Entrada Activa: Mic");

    // A status written while the alarm blinks is the one that comes back.
    frames(30, true);  // frames 17 to 46: the alarm, then its dark half
    ASSERT_EQ(tx.try_send(ConnectionStatus(Connected{})), SendStatus::ok);
    frames(1, true);  // frame 47: the status shows
    EXPECT_EQ(app.status_message, "Conexión exitosa, en vivo.");
    frames(20, true);  // frames 48 to 67: the alarm again from 60
    EXPECT_EQ(app.status_message, alarm);
    // Frame 68: the text to put back is the connection status of frame 47, not the "Entrada
    // Activa: Mic" from before the silence.
    frames(1, false);
    EXPECT_EQ(app.status_message, "Conexión exitosa, en vivo.");

    // When another source wrote the line after the alarm, sound returning
    // leaves that text alone.
    frames(10, true);
    // Written directly to the line, as another part of the interface would do. Restoring is right
    // only while the line still holds the alarm; otherwise newer news would be replaced by an
    // older text.
    app.status_message = "Reiniciando stream por cambio de hardware...";
    frames(1, false);
    EXPECT_EQ(app.status_message, "Reiniciando stream por cambio de hardware...");
}

// The detected device replaces the placeholder selection, which changes the settings, so that
// frame saves them and hands the limiter over again. The frames before it change nothing and must
// do neither.
TEST_F(AppFrameTest, FirstDetectionResultOnAFirstRunIsSavedWithAHandOverInThatFrame) {
    KestrovaApp& app = make_app();
    frame();
    frame();
    EXPECT_TRUE(saved_.empty());
    EXPECT_TRUE(drain_limiter().empty());

    AsyncInitResult result{{"Mic (USB) [PulseAudio]", "Speakers [Loopback]"},
                           "Mic (USB) [PulseAudio]",
                           "Entrada Activa: Mic (USB) [PulseAudio]",
                           48000,
                           1};
    ASSERT_EQ(audio_->init_tx.try_send(AsyncInitResult(result)), SendStatus::ok);
    frame();  // frame index 2
    EXPECT_EQ(app.devices, result.devices);
    EXPECT_EQ(app.selected_device, "Mic (USB) [PulseAudio]");
    EXPECT_EQ(app.status_message, "Entrada Activa: Mic (USB) [PulseAudio]");
    // start_transmission() passes these two values to the encoder parameters, so they have to
    // follow the device that was opened.
    EXPECT_EQ(app.device_sample_rate, 48000u);
    EXPECT_EQ(app.device_channels, 1u);
    ASSERT_EQ(saved_.size(), 1u);
    EXPECT_EQ(saved_[0].frame, 2);
    EXPECT_EQ(saved_[0].config.selected_audio_device, "Mic (USB) [PulseAudio]");
    // What was saved matches the state after the reports were taken in, not the snapshot from the
    // start of the frame.
    EXPECT_EQ(saved_[0].config, app.current_config());
    EXPECT_EQ(drain_limiter().size(), 1u);

    // The new device must count as a change once; saving again in later frames would write the
    // settings file continuously.
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_EQ(saved_.size(), 1u);
    EXPECT_TRUE(drain_limiter().empty());
}

// When the channel is full, the newest setting must still get in. If a hand-over were simply
// dropped on a full channel, the next stream would start with one of the early thresholds instead
// of -1 - 0.5 * 25 = -13.5.
TEST_F(AppFrameTest, TheNewestLimiterSettingWaitsForTheNextStream) {
    KestrovaApp& app = make_app();
    // No capture stream takes hand-overs (every device fails to open): more
    // settings changes than the channel holds, each handing the limiter over.
    for (int i = 1; i <= 25; ++i) {
        app.limiter.threshold_db = -1.0f - 0.5f * static_cast<float>(i);
        // The new device name is what triggers the hand-over: the threshold is set before frame()
        // takes its snapshot, so by itself it would not show up as a change in that frame.
        const std::string device = "Mic " + std::to_string(i);
        ASSERT_EQ(audio_->init_tx.try_send(AsyncInitResult{
                      {}, device, "Error: No se encontró " + device + "...", 44100, 2}),
                  SendStatus::ok);
        frame();
    }
    const std::vector<NativeLimiter> pending = drain_limiter();
    ASSERT_FALSE(pending.empty());
    // Only the last entry matters, since a stream that reads the channel to its end is left with
    // that one.
    EXPECT_EQ(pending.back().threshold_db, -13.5f);
    EXPECT_EQ(app.limiter.threshold_db, -13.5f);
}

// The result names the device that is already saved, so the settings compare equal. A status text
// alone is no setting and must cause neither a save nor a hand-over.
TEST_F(AppFrameTest, DetectionResultThatChangesNoSettingWritesNothing) {
    AppConfig saved;
    saved.selected_audio_device = "Mic (USB) [PulseAudio]";
    KestrovaApp& app = make_app(saved);
    // Discards the second start-up hand-over, so the check at the end sees only what the frame
    // itself sent.
    drain_limiter();
    // A device-change answer: empty list keeps the old one.
    ASSERT_EQ(audio_->init_tx.try_send(
                  AsyncInitResult{{}, "Mic (USB) [PulseAudio]", "Entrada Activa: x", 44100, 2}),
              SendStatus::ok);
    frame();
    EXPECT_EQ(app.devices, std::vector<std::string>{"Inicializando..."});
    EXPECT_EQ(app.status_message, "Entrada Activa: x");
    EXPECT_TRUE(saved_.empty());
    EXPECT_TRUE(drain_limiter().empty());
}

TEST_F(AppFrameTest, ADeviceStandingInForTheSavedOneIsShownButNeverSaved) {
    AppConfig saved;
    saved.selected_audio_device = "Mic (USB) [PulseAudio]";
    KestrovaApp& app = make_app(saved);
    AsyncInitResult stand_in{
        {"Built-in [PulseAudio]"}, "Built-in [PulseAudio]", "Entrada Activa: Built-in", 48000, 2};
    stand_in.capture_running = true;
    stand_in.awaited_device = "Mic (USB) [PulseAudio]";
    AsyncInitResult found{{"Built-in [PulseAudio]", "Mic (USB) [PulseAudio]"},
                          "Mic (USB) [PulseAudio]",
                          "Entrada Activa: Mic (USB)",
                          48000,
                          2};
    found.capture_running = true;
    for (const AsyncInitResult& result : {stand_in, found, stand_in}) {
        ASSERT_EQ(audio_->init_tx.try_send(AsyncInitResult(result)), SendStatus::ok);
        frame();
        EXPECT_EQ(app.selected_device, result.selected_device);
    }
    EXPECT_TRUE(saved_.empty());

    // The operator picks a device while the saved one is still awaited: that
    // choice is what is kept.
    const AppConfig before = app.current_config();
    // The steps of frame() are done by hand here, because its snapshot would be taken after this
    // change and see no difference. The selection is set before change_device(), which sends it on
    // as the label.
    app.selected_device = "Line [PulseAudio]";
    change_device(app);
    persist_if_changed(app, before);
    ASSERT_EQ(saved_.size(), 1u);
    EXPECT_EQ(saved_[0].config.selected_audio_device, "Line [PulseAudio]");
    HardwareCommand command;
    ASSERT_EQ(audio_->hardware_rx.try_receive(command), ReceiveStatus::ok);
    EXPECT_EQ(std::get<SelectDevice>(command).label, "Line [PulseAudio]");
}

// The settings folder as the operator typed it after --config-dir (UTF-8,
// which Windows hands over from its wide command line), named with letters
// that are not ASCII: the settings go into that very folder.
TEST(CommandLine, SettingsFolderNamedWithAccentsHoldsTheSettings) {
    // Gives passwords back as they came, so the test does not depend on the platform's own secret
    // storage.
    struct PlainSecrets : SecretStore {
        std::optional<std::string> protect(std::string_view plain) override {
            return std::string(plain);
        }
        std::optional<std::string> unprotect(std::string_view stored) override {
            return std::string(stored);
        }
    } secrets;
    const std::filesystem::path base = test::make_temp_folder("kestrova-config-dir-");
    // Built from a UTF-8 literal, so the path is the same whatever the system's code page. The
    // folder is not created here, so save() has to create it.
    const std::filesystem::path folder = base / std::filesystem::path(u8"Radio José Łódź");
    auto parsed = parse_command_line({"--config-dir", path_to_utf8(folder)});
    ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed));
    const std::optional<std::filesystem::path> dir = std::get<CommandLine>(parsed).config_dir;
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, folder);

    AppConfig config;
    config.selected_audio_device = "Mic (USB) [PulseAudio]";
    EXPECT_TRUE(SettingsFile(*dir / "settings.json", secrets).save(config));
    // Saved through the parsed path and loaded through the one built above: the settings are found
    // only if both name the same folder on disk.
    const LoadedSettings loaded = SettingsFile(folder / "settings.json", secrets).load();
    ASSERT_TRUE(loaded.config);
    EXPECT_EQ(loaded.config->selected_audio_device, "Mic (USB) [PulseAudio]");
    std::filesystem::remove_all(base);
}

// The audio side learns that the interface is gone from its channels alone. Before the release an
// unused channel reports `empty`, afterwards `disconnected`, and that difference is how a thread
// holding these ends can tell waiting from ending.
TEST_F(AppFrameTest, ReleasingTheStateDisconnectsTheAudioSide) {
    make_app();
    EXPECT_EQ(audio_->init_tx.try_send(AsyncInitResult{}), SendStatus::ok);
    HardwareCommand command;
    EXPECT_EQ(audio_->hardware_rx.try_receive(command), ReceiveStatus::empty);
    // Drops the app's ends, while audio_ stays with the test and can still be asked.
    app_.reset();
    EXPECT_EQ(audio_->hardware_rx.try_receive(command), ReceiveStatus::disconnected);
    EXPECT_EQ(audio_->init_tx.try_send(AsyncInitResult{}), SendStatus::disconnected);
    EXPECT_EQ(audio_->levels_tx.try_send(AudioLevels{}), SendStatus::disconnected);
    EXPECT_EQ(audio_->audio_tx.try_send(AudioBlock{}), SendStatus::disconnected);
}

}  // namespace
}  // namespace kestrova
