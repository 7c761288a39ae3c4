// The station features through the application's frames, run headless:
// going on air by itself, the dead-air alarm with its commands, the control
// point driving the transmission, and station.json written on change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/command_line.h"
#include "app/frame_model.h"
#include "app/kestrova_app.h"
#include "app/transmission.h"
#include "config/secret_store.h"
#include "support/http_exchange.h"
#include "support/icecast_server.h"
#include "support/imgui_harness.h"
#include "support/process.h"
#include "support/scripted_file_dialog.h"
#include "support/stream_helpers.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"
#include "ui/file_dialog.h"
#include "ui/readouts.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::http_exchange;

class StationAppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        imgui_.emplace([this] { app_->update(); }, ImVec2(960.0f, 720.0f), false);
        dir_ = test::make_temp_folder("kestrova-station-app-");
    }
    void TearDown() override {
        if (app_ && app_->is_streaming) stop_transmission(*app_);
        app_.reset();
        imgui_.reset();
        set_file_open_dialog({});
        stepped_.reset();
        fs::remove_all(dir_);
    }

    KestrovaApp& make_app(StationConfig station, bool start_when_ready = false,
                          bool settings_rejected = false, bool station_rejected = false) {
        AppEnvironment env;
        env.load_settings = [settings_rejected] {
            AppConfig c;
            c.server.ip = "127.0.0.1";
            c.server.port = "1";  // nothing listens: the worker only retries
            LoadedSettings loaded(c);
            if (settings_rejected) {
                loaded.config.reset();
                loaded.rejected = true;
            }
            return loaded;
        };
        env.start_audio_control = [this](AudioControlEnds ends) {
            audio_.emplace(std::move(ends));
        };
        env.load_station = [station, station_rejected] {
            LoadedStation loaded(station);
            if (station_rejected) {
                loaded.station.reset();
                loaded.rejected = true;
            }
            return loaded;
        };
        env.save_station = [this](const StationConfig& s) { saved_.push_back(s); };
        env.start_when_ready = start_when_ready;
        env.clock = clock();
        app_ = std::make_unique<KestrovaApp>(std::move(env));
        return *app_;
    }

    // The frames' clock: the monotonic one, until a test steps it.
    std::function<MonotonicClock::time_point()> clock() {
        return [this] { return stepped_ ? *stepped_ : MonotonicClock::now(); };
    }
    void step(MonotonicClock::duration d) {
        if (!stepped_) stepped_ = MonotonicClock::now();
        *stepped_ += d;
    }

    void frame() { imgui_->frame(); }

    void detection(const std::string& status, bool running, uint32_t sample_rate = 44100) {
        AsyncInitResult r;
        r.devices = {"Mic [PulseAudio]"};
        r.selected_device = "Mic [PulseAudio]";
        r.status = status;
        r.capture_running = running;
        r.sample_rate = sample_rate;
        ASSERT_EQ(audio_->init_tx.try_send(std::move(r)), SendStatus::ok);
        frame();
    }

    // A station with the control point on a free port; the port it got.
    uint16_t make_controlled_app(StationConfig station = {}) {
        station.control_enabled = true;
        station.control_port = 0;
        KestrovaApp& app = make_app(station);
        frame();
        EXPECT_TRUE(app.control.server) << app.control.text;
        return app.control.server ? app.control.server->port() : 0;
    }

    // GET /status, parsed; null when nothing (or no JSON) came back.
    static nlohmann::json status_of(uint16_t port) {
        const std::string answer = http_exchange(port, "GET /status HTTP/1.0\r\n\r\n");
        const size_t body = answer.find("\r\n\r\n");
        if (body == std::string::npos) return nullptr;
        auto parsed = nlohmann::json::parse(answer.substr(body + 4), nullptr, false);
        return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
    }

    void level(float db) {
        ASSERT_EQ(app_->levels_tx.try_send(AudioLevels{db, db, db, db, db, false}), SendStatus::ok);
        frame();
    }

    std::optional<test::ImGuiHarness> imgui_;
    std::unique_ptr<KestrovaApp> app_;
    std::optional<AudioControlEnds> audio_;
    std::vector<StationConfig> saved_;
    std::optional<MonotonicClock::time_point> stepped_;
    fs::path dir_;
};

TEST_F(StationAppTest, GoesOnAirOnceTheDeviceIsReadyWhenAsked) {
    struct Case {
        bool auto_start;
        bool start_option;
        const char* status;
        bool running;
        bool on_air;
        bool settings_rejected = false;
        bool station_rejected = false;
    };
    // Readiness is the result's word, not its text.
    const Case cases[] = {
        {false, false, "Entrada Activa: Mic [PulseAudio]", true, false},
        {true, false, "Entrada Activa: Mic [PulseAudio]", true, true},
        {false, true, "Entrada Activa: Mic [PulseAudio]", true, true},
        {true, true, "Error: No se encontró Mic...", false, false},
        {true, false, "Entrada Activa: Mic [PulseAudio]", false, false},
        {false, true, "", true, true},
        // Rejected settings would mean the default server: stay off the air and say why.
        {true, true, "Entrada Activa: Mic [PulseAudio]", true, false, true},
        // Rejected station settings would mean no TLS and no further outputs: likewise.
        {true, true, "Entrada Activa: Mic [PulseAudio]", true, false, false, true},
    };
    for (const Case& c : cases) {
        StationConfig station;
        station.auto_start = c.auto_start;
        KestrovaApp& app =
            make_app(station, c.start_option, c.settings_rejected, c.station_rejected);
        frame();
        EXPECT_FALSE(app.is_streaming);  // not before the device is ready
        detection(c.status, c.running);
        EXPECT_EQ(app.is_streaming, c.on_air) << c.status << " running " << c.running;
        EXPECT_EQ(app.status_rx.has_value(), c.on_air);
        if (c.settings_rejected) {
            EXPECT_EQ(app.status_message, kSettingsRejectedText);
        }
        if (c.station_rejected) {
            EXPECT_EQ(app.status_message, kStationRejectedText);
        }
        TearDown();
        SetUp();
    }
}

// A station.json that cannot be used (here for a trailing comma) leaves the
// defaults in place: the main server without TLS, no further server, no
// recording. It is kept aside at once and the status line says so; neither
// --start nor START goes on air until the operator has set the station
// settings, which then replace the file.
TEST_F(StationAppTest, RejectedStationFileHoldsStartUntilTheStationIsSet) {
    setenv("XDG_DATA_HOME", (dir_ / "data").string().c_str(), 1);  // the secret store's key
    AppConfig settings;
    settings.server.ip = "127.0.0.1";
    settings.server.port = "1";  // nothing listens: the worker only retries
    std::ofstream(dir_ / "settings.json") << format_settings(settings);
    const std::string broken = R"({"main_server": {"protocol": "icecast_put", "tls": true},})";
    std::ofstream(dir_ / "station.json") << broken;

    AppEnvironment env = default_environment(dir_);
    env.start_audio_control = [this](AudioControlEnds ends) { audio_.emplace(std::move(ends)); };
    env.start_when_ready = true;  // --start
    app_ = std::make_unique<KestrovaApp>(std::move(env));
    KestrovaApp& app = *app_;
    EXPECT_EQ(test::read_file((dir_ / "station.json.rejected").string()), broken);

    detection("Entrada Activa: Mic [PulseAudio]", true);
    EXPECT_FALSE(app.is_streaming) << "--start";
    EXPECT_EQ(app.status_message, kStationRejectedText);

    ImGuiWindow* panel = imgui_->window("##bottom_panel");
    ASSERT_NE(panel, nullptr);
    const ImGuiID start = test::id_path(panel->ID, {"###transmission"});
    app.status_message = "-";
    ASSERT_TRUE(imgui_->click(panel, start));
    EXPECT_FALSE(app.is_streaming) << "START";
    EXPECT_EQ(app.status_message, kStationRejectedText);

    // The operator turns TLS on for the main server.
    app.show_station = app.show_outputs = true;
    imgui_->frames(2);
    ImGuiWindow* outputs = imgui_->window("###outputs");
    ASSERT_NE(outputs, nullptr);
    ASSERT_TRUE(
        imgui_->click(outputs, test::id_path(outputs->ID, {"main", "main", "Cifrado##tls"})));
    ASSERT_TRUE(app.station.main_link.tls);

    ASSERT_TRUE(imgui_->click(panel, start));
    EXPECT_TRUE(app.is_streaming);
    auto secrets = make_user_secret_store();
    std::optional<StationConfig> written;
    EXPECT_TRUE(test::wait_until(
        [&] {
            written = load_station_from(dir_ / "station.json", *secrets);
            return written.has_value();
        },
        5s, 20ms));
    EXPECT_EQ(written, app.station);
}

// Each picker of the outputs window opens the native dialog for its kind (a
// folder for the recording, a PEM file for a certificate) on the dialog's
// thread, and the path chosen lands in its own field only, in the frame that
// takes it, which saves it.
TEST_F(StationAppTest, OutputPickersFillTheirOwnFields) {
    test::ScriptedFileDialog dialog;
    set_file_open_dialog(dialog.dialog());
    StationConfig station;
    station.extra_servers = {ExtraServer{}};
    KestrovaApp& app = make_app(station);
    app.show_station = app.show_outputs = true;
    imgui_->frames(2);
    ImGuiWindow* outputs = imgui_->window("###outputs");
    ASSERT_NE(outputs, nullptr);
    const ImGuiID server_2 = test::id_path(outputs->ID, {"servers", "Servidor 2##tab0"});

    struct Case {
        const char* name;
        ImGuiID button;
        bool folder;
        std::string chosen;
        std::string& (*field)(StationConfig&);
    };
    const Case cases[] = {
        {"recording", test::id_path(outputs->ID, {"recording", "###pick_folder"}), true,
         "/srv/grabaciones/José",
         [](StationConfig& s) -> std::string& { return s.recording.folder; }},
        {"main server", test::id_path(outputs->ID, {"main", "###pick_cert"}), false,
         "/etc/radio/principal.pem",
         [](StationConfig& s) -> std::string& { return s.main_link.tls_certificate_file; }},
        {"server 2", test::id_path(test::id_of_int(server_2, 0), {"server", "###pick_cert"}), false,
         "/etc/radio/respaldo.crt",
         [](StationConfig& s) -> std::string& {
             return s.extra_servers[0].link.tls_certificate_file;
         }},
    };
    for (const Case& c : cases) {
        dialog.answer(c.chosen);
        ASSERT_TRUE(imgui_->click(outputs, c.button)) << c.name;
        ASSERT_TRUE(test::wait_until(
            [&] {
                frame();
                return !file_open_dialog_is_open();
            },
            10s))
            << c.name;
        const FileDialogRequest shown = dialog.shown().back();
        EXPECT_EQ(shown.folder, c.folder) << c.name;
        if (!c.folder) {
            EXPECT_EQ(shown.filter.name, "PEM");
            EXPECT_EQ(shown.filter.extensions, (std::vector<std::string>{"pem", "crt"}));
        }
        EXPECT_EQ(c.field(app.station), c.chosen) << c.name;
        ASSERT_FALSE(saved_.empty());
        EXPECT_EQ(c.field(saved_.back()), c.chosen) << c.name;
        EXPECT_FALSE(app.metadata_file_path) << c.name << ": the title file's field took it";
    }
    EXPECT_EQ(dialog.shown().size(), 3u);
}

// STOP in the window, then GET at once: the answer is the stopped state,
// however fast the frames come.
TEST_F(StationAppTest, StatusReportsTheLastFrame) {
    const uint16_t port = make_controlled_app();
    KestrovaApp& app = *app_;
    for (int i = 0; i < 3; ++i) {
        app.is_streaming = true;  // the transmission's own threads are not needed here
        app.connection_status = Connected{MonotonicClock::now()};
        frame();
        stop_transmission(app);
        frame();
        EXPECT_EQ(status_of(port)["state"], "STANDBY") << "round " << i;
    }
}

// The outputs window opens from the station window; on air /status lists
// each output, and the lamp says ON AIR for every server only while each
// one is.
TEST_F(StationAppTest, OutputsWindowAndStatusShowEachOutput) {
    StationConfig station;
    ExtraServer backup;
    backup.host = "respaldo.local";
    backup.password = "secreto-dos";
    station.extra_servers = {backup};
    const uint16_t port = make_controlled_app(station);
    KestrovaApp& app = *app_;
    app.show_station = app.show_outputs = true;
    frame();
    frame();  // a window sized to its contents shows from its second frame
    EXPECT_NE(imgui_->window("###outputs"), nullptr);

    auto report = [](const char* name, bool is_server, OutputReport::State state,
                     std::string reason, uint64_t bytes) {
        OutputReport r;
        r.name = name;
        r.is_server = is_server;
        r.state = state;
        r.reason = std::move(reason);
        r.since = MonotonicClock::now();
        r.bytes_sent = bytes;
        return r;
    };
    auto [tx, rx] = make_channel<OutputReports>(4);
    app.outputs_rx = rx;
    app.is_streaming = true;  // the transmission's own threads are not needed here
    app.connection_status = Connected{MonotonicClock::now()};
    ASSERT_EQ(
        tx.try_send(OutputReports{
            report("Servidor 2", true, OutputReport::State::on_air, "", 1'500'000),
            report("Grabación", false, OutputReport::State::failed, "Grabación: disco lleno", 0)}),
        SendStatus::ok);
    frame();
    EXPECT_EQ(app.lamp, Lamp::on_air);
    nlohmann::json status = status_of(port);
    EXPECT_EQ(status["all_servers_on_air"], true);
    ASSERT_EQ(status["outputs"].size(), 2u);
    EXPECT_EQ(status["outputs"][0]["state"], "on_air");
    EXPECT_EQ(status["outputs"][0]["bytes_sent"], 1'500'000);
    EXPECT_EQ(status["outputs"][1]["reason"], "Grabación: disco lleno");

    ASSERT_EQ(tx.try_send(OutputReports{report("Servidor 2", true, OutputReport::State::failed,
                                               "Credenciales incorrectas", 0)}),
              SendStatus::ok);
    frame();
    EXPECT_EQ(app.lamp, Lamp::partly_on_air);
    status = status_of(port);
    EXPECT_EQ(status["state"], "ON AIR");
    EXPECT_EQ(status["all_servers_on_air"], false);

    stop_transmission(app);
    frame();
    EXPECT_TRUE(app.outputs.empty());
    EXPECT_EQ(status_of(port)["outputs"].size(), 0u);

    EXPECT_EQ(byte_count_text(1'500'000), "1.5 MB");
    EXPECT_EQ(byte_count_text(640'999), "640 kB");
    EXPECT_EQ(byte_count_text(12), "12 B");
}

// The lamp in the window and the state in /status are one value, over the
// mixes of connection, lost input, dead air and a running transmission.
TEST_F(StationAppTest, LampAndStatusAgree) {
    StationConfig station;
    station.dead_air_enabled = true;
    station.dead_air_seconds = 1;
    const uint16_t port = make_controlled_app(station);
    KestrovaApp& app = *app_;
    const auto now = MonotonicClock::now();
    struct Case {
        ConnectionStatus status;
        bool input_lost;
        bool dead_air;
        bool running;
        const char* word;
    };
    const Case cases[] = {
        {Disconnected{}, false, false, false, "STANDBY"},
        {Connecting{}, false, false, true, "LINKING"},
        {Connected{now}, false, false, true, "ON AIR"},
        {Error{"x"}, false, false, true, "ALARM"},
        {Error{"x"}, false, false, false, "ALARM"},       // the worker ended by itself on it
        {Connected{now}, false, false, false, "ON AIR"},  // a stopped worker's last word
        {Disconnected{}, true, false, false, "ALARM"},
        {Connecting{}, true, false, true, "ALARM"},
        {Connected{now}, true, false, true, "ALARM"},
        {Error{"x"}, true, false, true, "ALARM"},
        {Connecting{}, false, true, true, "ALARM"},
        {Connected{now}, false, true, true, "ALARM"},
        {Connected{now}, true, true, true, "ALARM"},
        // Off the air there is no dead air to watch.
        {Connected{now}, false, true, false, "ON AIR"},
        {Disconnected{}, false, true, false, "STANDBY"},
    };
    const char* const words[] = {"STANDBY", "LINKING", "ON AIR", "ALARM"};
    for (const Case& c : cases) {
        const std::string name = std::string(c.word) + " from case " + std::to_string(&c - cases) +
                                 ": " + status_text(c.status);
        app.connection_status = c.status;
        app.input_lost = c.input_lost;
        app.is_streaming = c.running;
        app.status_message = "-";  // nothing on the status line that reads like a lamp word
        DeadAirDetector detector(dead_air_settings(app.station));
        if (c.dead_air) {
            // Quiet for longer than the alarm's duration, seen a while ago.
            (void)detector.observe(-60.0f, now - 10s);
            (void)detector.observe(-60.0f, now - 5s);
            ASSERT_TRUE(detector.active());
        }
        app.dead_air.detector = detector;
        frame();
        for (const char* word : words) {
            EXPECT_EQ(imgui_->shows(word), word == std::string(c.word))
                << name << " shows " << word;
        }
        const nlohmann::json status = status_of(port);
        EXPECT_EQ(status["state"], c.word) << name;
        EXPECT_EQ(status["dead_air"], c.dead_air && c.running) << name;
    }
    app.is_streaming = false;
}

// Across transmissions /status keeps to the truth: the attempt count starts
// again at START, a title set while off air goes out at the next START, and
// with Shoutcast (which takes no titles) a title is reported as not sent.
TEST_F(StationAppTest, StatusTellsTheTruthAcrossTransmissions) {
    test::IcecastServer icecast;
    const uint16_t port = make_controlled_app();
    KestrovaApp& app = *app_;
    app.selected_codec = AudioCodec::Mp3;
    app.server.ip = "127.0.0.1";
    app.server.port = "1";  // nothing listens: the first transmission only retries
    app.server.mountpoint = "/truth";
    test::ToneSource tone(audio_->audio_tx, 440.0, 44100, 2);
    auto post = [&](const std::string& path, const std::string& body = "") {
        const int code = test::http_code(http_exchange(
            port, "POST " + path + " HTTP/1.0\r\nAuthorization: Bearer " +
                      app.station.control_token +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        frame();  // the interface takes the command
        return code;
    };

    // A transmission that took three attempts.
    ASSERT_EQ(post("/start"), 202);
    ASSERT_TRUE(app.is_streaming);
    auto statuses = make_channel<ConnectionStatus>(10);
    app.status_rx = statuses.second;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(statuses.first.try_send(Connecting{}), SendStatus::ok);
    frame();
    EXPECT_EQ(status_of(port)["attempt"], 3);
    ASSERT_EQ(post("/stop"), 202);

    // Off the air: taken, not sent.
    const std::string title = "Artista - Canción";
    ASSERT_EQ(post("/title", title), 202);
    nlohmann::json status = status_of(port);
    EXPECT_EQ(status["title"], title);
    EXPECT_EQ(status["title_sent"], false);

    // The next START counts from one and sends the title.
    app.server.port = icecast.port_text();
    ASSERT_EQ(post("/start"), 202);
    const auto deadline = MonotonicClock::now() + 20s;
    while (MonotonicClock::now() < deadline && status_of(port)["title_sent"] != true) {
        std::this_thread::sleep_for(50ms);
        frame();
    }
    status = status_of(port);
    EXPECT_EQ(status["title_sent"], true) << status.dump();
    EXPECT_EQ(status["title"], title);
    EXPECT_EQ(status["state"], "ON AIR");
    EXPECT_EQ(status["attempt"], 1);
    // Icecast lists an accepted title once the stream has carried it on.
    std::string listed;
    for (int i = 0; i < 100 && listed != title; ++i) {
        auto json =
            nlohmann::json::parse(test::http_body(icecast.get("/status-json.xsl")), nullptr, false);
        if (json.contains("icestats") && json["icestats"].contains("source")) {
            listed = json["icestats"]["source"].value("title", "");
        }
        if (listed != title) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(listed, title);
    ASSERT_EQ(post("/stop"), 202);

    // Shoutcast takes no titles: one set for it stays reported as not sent.
    app.server.server_type = ServerType::Shoutcast;
    app.server.port = "1";
    ASSERT_EQ(post("/title", "Otra"), 202);
    ASSERT_EQ(post("/start"), 202);
    for (int i = 0; i < 10; ++i) frame();
    status = status_of(port);
    EXPECT_EQ(status["title"], "Otra");
    EXPECT_EQ(status["title_sent"], false);
}

// A lost device that comes back at another rate: the encoder running for the
// old rate never gets its samples; the transmission starts again.
TEST_F(StationAppTest, DeviceBackInAnotherFormatRestartsTheTransmission) {
    KestrovaApp& app = make_app(StationConfig{}, true);
    detection("Entrada Activa: Mic", true, 48000);
    ASSERT_TRUE(app.is_streaming);
    const StopFlag first = app.stop_flag;
    detection("⚠️ Entrada perdida: Mic [PulseAudio] (gone). Esperando a que vuelva...", false,
              48000);
    EXPECT_FALSE(first->load()) << "a lost device alone keeps the transmission";
    detection("Entrada Activa: Mic", true, 48000);
    EXPECT_FALSE(first->load()) << "back in the same format: nothing to restart";
    detection("Entrada Activa: Mic", true, 44100);
    EXPECT_TRUE(first->load()) << "the old encoder's transmission ends";
    EXPECT_TRUE(app.is_streaming);
    EXPECT_NE(app.stop_flag, first);
    EXPECT_EQ(app.device_sample_rate, 44100u);
}

TEST_F(StationAppTest, DeadAirRaisesAndClearsWhileOnAirAndRunsTheCommands) {
    StationConfig station;
    station.dead_air_seconds = 1;
    station.dead_air_recovery_seconds = 0;
    // A name no shell would leave alone: passed as one argument it is a file name.
    const fs::path raised = dir_ / "raised; touch injected";
#ifndef _WIN32
    station.dead_air_raise_command = {"touch", raised.string()};
    station.dead_air_clear_command = {"touch", (dir_ / "cleared").string()};
#endif
    step(0s);  // the frames' time moves only as the test steps it
    KestrovaApp& app = make_app(station);

    level(-55.0f);  // off the air: never an alarm
    step(1100ms);
    level(-55.0f);
    EXPECT_FALSE(app.dead_air.active());

    app.is_streaming = true;  // the transmission's own threads are not needed here
    level(-55.0f);
    step(600ms);
    level(-20.0f);  // loud: the count starts again
    const MonotonicClock::time_point quiet_from = *stepped_;
    level(-55.0f);
    // Quiet readings 50 ms apart until the alarm, which comes only after the
    // whole second of quiet since the loud reading, and with the first
    // reading past it.
    bool alarm = false;
    for (int i = 0; i < 200 && !alarm; ++i) {
        step(50ms);
        level(-55.0f);
        alarm = app.dead_air.active();
    }
    EXPECT_TRUE(alarm);
    EXPECT_GE(*stepped_ - quiet_from, 1s) << "raised before 1 s of quiet";
    EXPECT_LE(*stepped_ - quiet_from, 1050ms) << "raised late";
    EXPECT_EQ(app.status_message, "⚠️ ALARMA: AIRE MUERTO (salida bajo -50 dBFS durante 1 s)");
    EXPECT_EQ(app.lamp, Lamp::alarm);
    EXPECT_TRUE(app.is_streaming);  // dead air never disconnects

    level(-20.0f);
    EXPECT_FALSE(app.dead_air.active());
    EXPECT_EQ(app.status_message, "Audio restablecido: fin del aire muerto.");

#ifndef _WIN32
    test::wait_until([&] { return fs::exists(raised) && fs::exists(dir_ / "cleared"); }, 5s);
    EXPECT_TRUE(fs::exists(raised));
    EXPECT_TRUE(fs::exists(dir_ / "cleared"));
    EXPECT_FALSE(fs::exists("injected"));
#endif
    app.is_streaming = false;
}

TEST_F(StationAppTest, ControlPointDrivesTheTransmission) {
    StationConfig station;
    station.control_enabled = true;
    station.control_port = 0;  // a free port, for the test
    KestrovaApp& app = make_app(station);
    frame();
    ASSERT_TRUE(app.control.server) << app.control.text;
    const uint16_t port = app.control.server->port();
    // A token was made and saved with the station settings.
    ASSERT_EQ(app.station.control_token.size(), 32u);
    ASSERT_EQ(saved_.size(), 1u);
    EXPECT_EQ(saved_[0].control_token, app.station.control_token);

    auto post = [&](const std::string& path, const std::string& body) {
        std::string answer = http_exchange(
            port, "POST " + path + " HTTP/1.0\r\nAuthorization: Bearer " +
                      app.station.control_token +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        for (int i = 0; i < 5; ++i) frame();
        return answer.substr(0, 12);
    };
    EXPECT_EQ(post("/start", ""), "HTTP/1.0 202");
    EXPECT_TRUE(app.is_streaming);
    EXPECT_EQ(post("/title", "Artista – Canción"), "HTTP/1.0 202");
    EXPECT_EQ(app.current_title, "Artista – Canción");

    // The status page follows the frames: the worker's first attempt and the
    // status line as the interface shows it.
    nlohmann::json status;
    EXPECT_TRUE(test::wait_until(
        [&] {
            frame();
            std::string answer = http_exchange(port, "GET /status HTTP/1.0\r\n\r\n");
            size_t body = answer.find("\r\n\r\n");
            if (body == std::string::npos) return false;
            status = nlohmann::json::parse(answer.substr(body + 4), nullptr, false);
            return status.is_object() && status.value("attempt", 0) >= 1 &&
                   status.value("status_text", "") == app.status_message;
        },
        10s, 50ms))
        << status.dump();
    EXPECT_EQ(status["title"], "Artista – Canción");
    EXPECT_GE(status["attempt"].get<int>(), 1);
    EXPECT_EQ(status["status_text"], app.status_message);

    EXPECT_EQ(post("/stop", ""), "HTTP/1.0 202");
    EXPECT_FALSE(app.is_streaming);
    EXPECT_TRUE(app.stop_flag->load());

    // Switched off: the port closes.
    app.station.control_enabled = false;
    frame();
    EXPECT_TRUE(test::wait_until(
        [&] { return http_exchange(port, "GET /status HTTP/1.0\r\n\r\n").empty(); }, 5s, 50ms))
        << "still answering on port " << port;
}

// "Nuevo" gives the control point a new token on the same fixed port: the
// old server lets go of the port before the new one binds it.
TEST_F(StationAppTest, NewTokenKeepsTheControlPointOnItsPort) {
    StationConfig station;
    station.control_enabled = true;
    station.control_port = static_cast<uint16_t>(test::free_tcp_port());
    KestrovaApp& app = make_app(station);
    frame();
    ASSERT_TRUE(app.control.server) << app.control.text;
    const std::string old_token = app.station.control_token;
    auto stop_with = [&](const std::string& token) {
        return test::http_code(
            http_exchange(station.control_port, "POST /stop HTTP/1.0\r\nAuthorization: Bearer " +
                                                    token + "\r\nContent-Length: 0\r\n\r\n"));
    };
    for (int round = 0; round < 3; ++round) {
        const std::string previous = app.station.control_token;
        app.station.control_token = make_control_token();  // what "Nuevo" does
        frame();
        ASSERT_TRUE(app.control.server) << "round " << round << ": " << app.control.text;
        EXPECT_EQ(app.control.server->port(), station.control_port);
        EXPECT_EQ(stop_with(previous), 401);
        EXPECT_EQ(stop_with(app.station.control_token), 202);
    }
    EXPECT_NE(app.station.control_token, old_token);
}

TEST(CommandLine, Options) {
    auto parse = [](std::vector<std::string> args) { return parse_command_line(args); };
    auto ok = std::get<CommandLine>(parse({"--start", "--config-dir", "/tmp/a"}));
    EXPECT_TRUE(ok.start);
    EXPECT_EQ(ok.config_dir, fs::path("/tmp/a"));
    EXPECT_EQ(std::get<CommandLine>(parse({"--config-dir=/tmp/b"})).config_dir, fs::path("/tmp/b"));
    EXPECT_EQ(std::get<CommandLine>(parse({"--config-dir", "rel"})).config_dir,
              fs::absolute("rel"));
    EXPECT_TRUE(std::get<CommandLine>(parse({"--version"})).version);
    EXPECT_TRUE(std::get<CommandLine>(parse({"--help"})).help);
    EXPECT_FALSE(std::get<CommandLine>(parse({})).start);
    for (std::vector<std::string> wrong : {std::vector<std::string>{"--stat"},
                                           {"--config-dir"},
                                           {"--config-dir="},
                                           {"--config-dir", "a", "--config-dir", "b"},
                                           {"start"}}) {
        EXPECT_TRUE(std::holds_alternative<CommandLineError>(parse(wrong))) << wrong[0];
    }
}

}  // namespace
}  // namespace kestrova
