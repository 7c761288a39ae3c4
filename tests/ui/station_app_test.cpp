// The station features through the application's frames, run headless:
// going on air by itself, the dead-air alarm with its commands, the control
// point driving the transmission, and station.json written on change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/command_line.h"
#include "app/kestrova_app.h"
#include "app/transmission.h"
#include "support/http_exchange.h"
#include "support/imgui_harness.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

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
        fs::remove_all(dir_);
    }

    KestrovaApp& make_app(StationConfig station, bool start_when_ready = false,
                          bool settings_rejected = false) {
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
        env.load_station = [station] { return station; };
        env.save_station = [this](const StationConfig& s) { saved_.push_back(s); };
        env.start_when_ready = start_when_ready;
        app_ = std::make_unique<KestrovaApp>(std::move(env));
        return *app_;
    }

    void frame() { imgui_->frame(); }

    void detection(const std::string& status) {
        AsyncInitResult r;
        r.devices = {"Mic [PulseAudio]"};
        r.selected_device = "Mic [PulseAudio]";
        r.status = status;
        ASSERT_EQ(audio_->init_tx.try_send(std::move(r)), SendStatus::ok);
        frame();
    }

    void level(float db) {
        ASSERT_EQ(app_->levels_tx.try_send(AudioLevels{db, db, db, db, db, false}), SendStatus::ok);
        frame();
    }

    std::optional<test::ImGuiHarness> imgui_;
    std::unique_ptr<KestrovaApp> app_;
    std::optional<AudioControlEnds> audio_;
    std::vector<StationConfig> saved_;
    fs::path dir_;
};

TEST_F(StationAppTest, GoesOnAirOnceTheDeviceIsReadyWhenAsked) {
    struct Case {
        bool auto_start;
        bool start_option;
        const char* status;
        bool on_air;
        bool settings_rejected = false;
    };
    const Case cases[] = {
        {false, false, "Entrada Activa: Mic [PulseAudio]", false},
        {true, false, "Entrada Activa: Mic [PulseAudio]", true},
        {false, true, "Entrada Activa: Mic [PulseAudio]", true},
        {true, true, "Error: No se encontró Mic...", false},
        // Rejected settings would mean the default server: stay off the air and say why.
        {true, true, "Entrada Activa: Mic [PulseAudio]", false, true},
    };
    for (const Case& c : cases) {
        StationConfig station;
        station.auto_start = c.auto_start;
        KestrovaApp& app = make_app(station, c.start_option, c.settings_rejected);
        frame();
        EXPECT_FALSE(app.is_streaming);  // not before the device is ready
        detection(c.status);
        EXPECT_EQ(app.is_streaming, c.on_air) << c.status;
        EXPECT_EQ(app.status_rx.has_value(), c.on_air);
        if (c.settings_rejected) {
            EXPECT_EQ(app.status_message, kSettingsRejectedText);
        }
        TearDown();
        SetUp();
    }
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
    KestrovaApp& app = make_app(station);

    level(-55.0f);  // off the air: never an alarm
    std::this_thread::sleep_for(1100ms);
    level(-55.0f);
    EXPECT_FALSE(app.station_state.dead_air.active());

    app.is_streaming = true;  // the transmission's own threads are not needed here
    level(-55.0f);
    std::this_thread::sleep_for(600ms);
    level(-20.0f);  // loud: the count starts again
    const auto quiet_from = std::chrono::steady_clock::now();
    level(-55.0f);
    // Quiet readings until the alarm, which comes only after the whole second
    // of quiet since the loud reading (a machine too slow to look in between
    // only makes the check looser).
    EXPECT_TRUE(test::wait_until(
        [&] {
            level(-55.0f);
            return app.station_state.dead_air.active();
        },
        10s, 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - quiet_from, 1s) << "raised before 1 s of quiet";
    EXPECT_EQ(app.status_message, "⚠️ ALARMA: AIRE MUERTO (salida bajo -50 dBFS durante 1 s)");
    EXPECT_EQ(display_word(app.connection_status, true), "ALARM");
    EXPECT_TRUE(app.is_streaming);  // dead air never disconnects

    level(-20.0f);
    EXPECT_FALSE(app.station_state.dead_air.active());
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
    ASSERT_TRUE(app.station_state.control) << app.station_state.control_text;
    const uint16_t port = app.station_state.control->port();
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
    EXPECT_EQ(app.station_state.current_title, "Artista – Canción");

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
