// End to end: the real program in a real window under Xvfb, capturing a tone
// from a private PulseAudio daemon's "Speakers" in loopback and sending it to
// a real Icecast server, driven by mouse clicks and key presses from xdotool.
//
// Writes four screenshots (idle, on air with the dynamics window open, the
// alarm after a wrong password, and the station window) to
// $KESTROVA_SCREENSHOT_DIR, default <build>/screenshots.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/secret_store.h"
#include "config/station.h"
#include "platform/text.h"
#include "support/build_paths.h"
#include "support/http_exchange.h"
#include "support/icecast_server.h"
#include "support/process.h"
#include "support/pulse_daemon.h"
#include "support/stream_helpers.h"
#include "support/wait_until.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::IcecastServer;
using test::PulseDaemon;

using test::LaunchOptions;
using test::TestProcess;

LaunchOptions with_env(const std::vector<std::string>& env, const fs::path& output) {
    LaunchOptions options;
    options.env = env;
    options.output = output.string();
    return options;
}

// A background process with the test's environment and its own output file.
std::unique_ptr<TestProcess> launch(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env, const fs::path& output) {
    return std::make_unique<TestProcess>(argv, with_env(env, output));
}

// Runs a command to completion; returns its exit status and standard output.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        std::string* out = nullptr) {
    char pattern[] = "/tmp/kestrova-e2e-run-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    const int status = test::run_to_end(argv, with_env(env, pattern), out);
    fs::remove(pattern);
    return status;
}

// Each look runs outside programs (a screenshot, xdotool): look every 100 ms.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit) {
    return test::wait_until(predicate, limit, 100ms);
}

// 1 kHz at half scale, stereo s16le at 48 kHz.
void write_tone(const fs::path& path, int seconds) {
    std::ofstream f(path, std::ios::binary);
    const int rate = 48000;
    for (int i = 0; i < rate * seconds; ++i) {
        const auto v = static_cast<int16_t>(
            std::lround(16384.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / rate)));
        const char bytes[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                               static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
        f.write(bytes, 4);
    }
}

struct Rgb {
    int r, g, b;
};

// The window's pixels, read back through ImageMagick.
class Screenshot {
  public:
    Screenshot(const fs::path& png, const std::vector<std::string>& env) {
        std::string rgb;
        run({"convert", png.string(), "-depth", "8", "rgb:-"}, env, &rgb);
        std::string size;
        run({"identify", "-format", "%w %h", png.string()}, env, &size);
        if (std::sscanf(size.c_str(), "%d %d", &width_, &height_) != 2) width_ = height_ = 0;
        if (rgb.size() != static_cast<size_t>(width_) * height_ * 3) width_ = height_ = 0;
        pixels_ = std::move(rgb);
    }
    int width() const { return width_; }
    int height() const { return height_; }

    // How many pixels of the rectangle lie within `tolerance` of the colour.
    int count_near(Rgb colour, int x0, int y0, int x1, int y1, int tolerance = 24) const {
        int count = 0;
        for (int y = std::max(0, y0); y < std::min(height_, y1); ++y) {
            for (int x = std::max(0, x0); x < std::min(width_, x1); ++x) {
                const size_t at = (static_cast<size_t>(y) * width_ + x) * 3;
                const int r = static_cast<uint8_t>(pixels_[at]);
                const int g = static_cast<uint8_t>(pixels_[at + 1]);
                const int b = static_cast<uint8_t>(pixels_[at + 2]);
                if (std::abs(r - colour.r) <= tolerance && std::abs(g - colour.g) <= tolerance &&
                    std::abs(b - colour.b) <= tolerance) {
                    ++count;
                }
            }
        }
        return count;
    }

  private:
    std::string pixels_;
    int width_ = 0;
    int height_ = 0;
};

// Where things are in the fixed 960 x 720 window.
struct Point {
    int x, y;
};
constexpr Point kStartStopButton{805, 675};
constexpr Point kPowerButton{725, 343};
constexpr Point kAdvButton{905, 305};
constexpr Point kStationButton{705, 53};  // "📡 EMISORA" in the header row
constexpr Point kPasswordField{245, 299};
constexpr Point kBrowseButton{715, 245};  // "📂 Buscar .txt"
// The status display: state word at the left, clock at the right.
constexpr int kStatusTop = 655, kStatusBottom = 700;
constexpr int kWordLeft = 25, kWordRight = 210, kClockLeft = 215, kClockRight = 385;
constexpr Rgb kWordRed{255, 50, 50};      // ON AIR and ALARM
constexpr Rgb kClockOnAir{38, 208, 124};  // accent
constexpr Rgb kClockAlarm{100, 20, 20};
constexpr Rgb kAccent{38, 208, 124};
constexpr Rgb kStopRed{220, 60, 60};

bool power_is_on(const Screenshot& s) {
    return s.count_near(kAccent, kPowerButton.x - 50, kPowerButton.y - 10, kPowerButton.x + 50,
                        kPowerButton.y + 10) > 20;
}
bool dynamics_window_open(const Screenshot& s) {
    // Its title in the accent colour, over the top-right corner.
    return s.count_near(kAccent, 580, 12, 740, 24) > 100;
}
bool station_window_open(const Screenshot& s) {
    // Its title in the accent colour, over the top-left corner.
    return s.count_near(kAccent, 30, 18, 220, 34) > 100;
}
bool button_reads_stop(const Screenshot& s) {
    return s.count_near(kStopRed, kStartStopButton.x - 130, kStartStopButton.y - 20,
                        kStartStopButton.x + 130, kStartStopButton.y + 20) > 2000;
}

class ConsoleEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pulse_.ok()) << pulse_.error();
        ASSERT_TRUE(pulse_.load_module(
            "module-null-sink", "sink_name=spk sink_properties=device.description=Speakers"));
        char pattern[] = "/tmp/kestrova-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const char* shots = std::getenv("KESTROVA_SCREENSHOT_DIR");
        shots_ = shots ? fs::path(shots) : fs::path(test::build_dir) / "screenshots";
        fs::create_directories(shots_);
        fs::create_directories(dir_ / "config" / "KestrovaEncoder");
        fs::create_directories(dir_ / "data");

        for (int n = 140; n < 240 && display_.empty(); ++n) {
            if (!fs::exists("/tmp/.X" + std::to_string(n) + "-lock") &&
                !fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
                display_ = ":" + std::to_string(n);
            }
        }
        ASSERT_FALSE(display_.empty());
        env_ = {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                "HOME=" + (dir_ / "home").string(),
                "DISPLAY=" + display_,
                "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                "XDG_DATA_HOME=" + (dir_ / "data").string(),
                "XDG_RUNTIME_DIR=" + pulse_.dir() + "/runtime",
                "PULSE_SERVER=" + pulse_.server(),
                "LIBGL_ALWAYS_SOFTWARE=1",
                "NO_AT_BRIDGE=1"};
        fs::create_directories(dir_ / "home");
        xvfb_ = launch({"Xvfb", display_, "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, env_,
                       dir_ / "xvfb.log");
        ASSERT_TRUE(eventually(
            [&] {
                return run({"xdpyinfo", "-display", display_}, env_) == 0;
            },
            10s))
            << test::read_file(dir_ / "xvfb.log");

        write_tone(dir_ / "tone.raw", 120);
        player_ = launch({"pacat", "--playback", "--device=spk", "--raw", "--format=s16le",
                          "--rate=48000", "--channels=2", (dir_ / "tone.raw").string()},
                         env_, dir_ / "pacat.log");
    }

    void TearDown() override {
        program_.reset();
        player_.reset();
        xvfb_.reset();
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }

    virtual fs::path settings_path() const {
        return dir_ / "config" / "KestrovaEncoder" / "settings.json";
    }
    virtual std::vector<std::string> program_command() const { return {test::encoder_program}; }

    void write_settings(const IcecastServer& server,
                        const std::string& device = "Speakers [Loopback]") {
        AppConfig config;
        config.selected_codec = AudioCodec::Mp3;
        config.server.ip = "127.0.0.1";
        config.server.port = server.port_text();
        config.server.mountpoint = "e2e";
        config.server.password = IcecastServer::source_password;  // plain text loads as itself
        config.selected_audio_device = device;
        fs::create_directories(settings_path().parent_path());
        std::ofstream(settings_path()) << format_settings(config);
    }

    void start_program() {
        program_ = launch(program_command(), env_, dir_ / "program.log");
        ASSERT_TRUE(eventually(
            [&] {
                std::string out;
                run({"xdotool", "search", "--name", "Professional Audio Encoder"}, env_, &out);
                window_ = out.substr(0, out.find('\n'));
                return !window_.empty();
            },
            20s))
            << test::read_file(dir_ / "program.log");
        // Let the first frames, fonts and the capture stream settle.
        std::this_thread::sleep_for(1500ms);
    }

    void click(Point p) {
        run({"xdotool", "mousemove", "--window", window_, std::to_string(p.x), std::to_string(p.y),
             "sleep", "0.3", "mousedown", "1", "sleep", "0.15", "mouseup", "1"},
            env_);
    }

    // Clicks until the window shows the expected change: a loaded machine
    // running a software renderer can be slow to take a click in.
    template <class Predicate>
    bool click_until(Point p, Predicate shows_change) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            click(p);
            if (eventually([&] { return shows_change(capture(dir_ / "click.png")); }, 4s))
                return true;
        }
        return false;
    }

    // Replaces a text field's contents by typing, then checks the settings
    // file, which every frame with a change rewrites.
    bool type_replacing(Point field, const std::string& text) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            click(field);
            std::this_thread::sleep_for(300ms);
            run({"xdotool", "key", "--delay", "60", "End"}, env_);
            std::vector<std::string> erase{"xdotool", "key", "--delay", "60"};
            for (int i = 0; i < 40; ++i) erase.push_back("BackSpace");
            run(erase, env_);
            run({"xdotool", "type", "--delay", "80", text}, env_);
            run({"xdotool", "key", "--delay", "60", "Return"}, env_);
            auto store =
                make_key_file_secret_store(dir_ / "data" / "KestrovaEncoder" / "secret.key");
            if (eventually(
                    [&] {
                        auto loaded = load_settings_from(settings_path(), *store);
                        return loaded && loaded->server.password == text;
                    },
                    3s)) {
                return true;
            }
        }
        return false;
    }

    Screenshot screenshot(const std::string& name) { return capture(shots_ / name); }

    Screenshot capture(const fs::path& png) {
        run({"import", "-display", display_, "-window", window_, png.string()}, env_);
        return Screenshot(png, env_);
    }

    bool mount_on_air(const IcecastServer& server) {
        return server.get("/status-json.xsl").find("/e2e\"") != std::string::npos;
    }

    PulseDaemon pulse_;
    fs::path dir_;
    fs::path shots_;
    std::string display_;
    std::vector<std::string> env_;
    std::string window_;
    std::unique_ptr<TestProcess> xvfb_;
    std::unique_ptr<TestProcess> player_;
    std::unique_ptr<TestProcess> program_;
};

TEST_F(ConsoleEndToEnd, StartPutsTheLoopbackToneOnAirAndStopEndsTheSource) {
    IcecastServer server;
    write_settings(server);
    ASSERT_NO_FATAL_FAILURE(start_program());

    Screenshot idle = screenshot("idle.png");
    ASSERT_EQ(idle.width(), 960);
    ASSERT_EQ(idle.height(), 720);
    EXPECT_EQ(idle.count_near(kClockOnAir, kClockLeft, kStatusTop, kClockRight, kStatusBottom), 0)
        << "the clock is lit before START";

    ASSERT_TRUE(click_until(kPowerButton, power_is_on)) << "limiter not on\n"
                                                        << test::read_file(dir_ / "program.log");
    ASSERT_TRUE(click_until(kAdvButton, dynamics_window_open))
        << "dynamics window not open\n"
        << test::read_file(dir_ / "program.log");
    ASSERT_TRUE(click_until(kStartStopButton, button_reads_stop))
        << "START not taken\n"
        << test::read_file(dir_ / "program.log");

    ASSERT_TRUE(eventually([&] { return mount_on_air(server); }, 20s))
        << test::read_file(dir_ / "program.log");

    // A listener decodes the mount and hears the tone.
    const std::string pcm = test::run_capture(
        "ffmpeg",
        {"-nostdin", "-loglevel", "error", "-i", "http://127.0.0.1:" + server.port_text() + "/e2e",
         "-t", "3", "-f", "s16le", "-ac", "1", "-ar", "48000", "pipe:1"},
        20s);
    EXPECT_NEAR(test::tone_frequency(pcm, 48000, 48000 / 2), 1000.0, 10.0)
        << "decoded " << pcm.size() << " bytes";

    Screenshot on_air = screenshot("on-air.png");
    EXPECT_GT(on_air.count_near(kWordRed, kWordLeft, kStatusTop, kWordRight, kStatusBottom), 50)
        << "no ON AIR word";
    EXPECT_GT(on_air.count_near(kClockOnAir, kClockLeft, kStatusTop, kClockRight, kStatusBottom),
              50)
        << "the on-air clock is not lit";

    EXPECT_TRUE(click_until(kStartStopButton,
                            [](const Screenshot& shot) { return !button_reads_stop(shot); }));
    EXPECT_TRUE(eventually([&] { return !mount_on_air(server); }, 10s))
        << "the source stayed on the server after STOP";

    // What was set is in the settings file, the password protected at rest.
    const std::string saved = test::read_file(settings_path());
    auto store = make_key_file_secret_store(dir_ / "data" / "KestrovaEncoder" / "secret.key");
    auto loaded = load_settings_from(settings_path(), *store);
    ASSERT_TRUE(loaded) << saved;
    EXPECT_TRUE(loaded->limiter_enabled);
    EXPECT_EQ(loaded->selected_codec, AudioCodec::Mp3);
    EXPECT_EQ(loaded->selected_audio_device, "Speakers [Loopback]");
    EXPECT_EQ(loaded->server.port, server.port_text());
    EXPECT_EQ(loaded->server.password, IcecastServer::source_password);
    EXPECT_EQ(saved.find(IcecastServer::source_password), std::string::npos);
}

TEST_F(ConsoleEndToEnd, WrongPasswordRaisesTheAlarm) {
    IcecastServer server;
    write_settings(server);
    ASSERT_NO_FATAL_FAILURE(start_program());

    ASSERT_TRUE(type_replacing(kPasswordField, "not-the-password"))
        << test::read_file(settings_path()) << "\n"
        << test::read_file(dir_ / "program.log");
    ASSERT_TRUE(click_until(kStartStopButton, button_reads_stop))
        << "START not taken\n"
        << test::read_file(dir_ / "program.log");

    bool alarm = eventually(
        [&] {
            Screenshot shot = screenshot("alarm.png");
            return shot.count_near(kWordRed, kWordLeft, kStatusTop, kWordRight, kStatusBottom) >
                       50 &&
                   shot.count_near(kClockAlarm, kClockLeft, kStatusTop, kClockRight, kStatusBottom,
                                   12) > 50;
        },
        15s);
    EXPECT_TRUE(alarm) << test::read_file(dir_ / "program.log");
    EXPECT_NE(
        test::read_file(dir_ / "program.log").find("Credenciales incorrectas (401 Unauthorized)"),
        std::string::npos);
    EXPECT_FALSE(mount_on_air(server));
    EXPECT_TRUE(click_until(kStartStopButton,
                            [](const Screenshot& shot) { return !button_reads_stop(shot); }));

    auto store = make_key_file_secret_store(dir_ / "data" / "KestrovaEncoder" / "secret.key");
    auto loaded = load_settings_from(settings_path(), *store);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->server.password, "not-the-password");
}

TEST_F(ConsoleEndToEnd, StationSettingsGoOnAirByThemselvesAndAnswerOnTheControlPoint) {
    IcecastServer server;
    write_settings(server);
    StationConfig station;
    station.name = "Radio Ñandú";
    station.genre = "Folk";
    station.auto_start = true;
    station.control_enabled = true;
    station.control_port = static_cast<uint16_t>(test::free_tcp_port());
    station.control_token = "e2e-token-0123456789";  // as typed by hand: loads as written
    std::ofstream(settings_path().parent_path() / "station.json") << format_station(station);
    ASSERT_NO_FATAL_FAILURE(start_program());

    // On air without a click, with the station's name on the server's page.
    ASSERT_TRUE(eventually([&] { return mount_on_air(server); }, 20s))
        << test::read_file(dir_ / "program.log");
    EXPECT_NE(server.get("/status-json.xsl").find("\"server_name\":\"Radio Ñandú\""),
              std::string::npos)
        << server.get("/status-json.xsl");

    // The interface takes the connection in its next frame, which on a loaded
    // machine may come after the server lists the mount.
    std::string status;
    EXPECT_TRUE(eventually(
        [&] {
            status = test::http_exchange(station.control_port, "GET /status HTTP/1.0\r\n\r\n");
            return status.find("\"state\":\"ON AIR\"") != std::string::npos;
        },
        10s))
        << status;

    ASSERT_TRUE(click_until(kStationButton, station_window_open))
        << "station window not open\n"
        << test::read_file(dir_ / "program.log");
    screenshot("station.png");

    const std::string stop = test::http_exchange(
        station.control_port,
        "POST /stop HTTP/1.0\r\nAuthorization: Bearer e2e-token-0123456789\r\n\r\n");
    EXPECT_EQ(test::http_code(stop), 202) << stop;
    EXPECT_TRUE(eventually([&] { return !mount_on_air(server); }, 10s))
        << "the source stayed on the server after POST /stop";
    EXPECT_EQ(test::read_file(dir_ / "program.log").find("e2e-token-0123456789"),
              std::string::npos);
}

TEST_F(ConsoleEndToEnd, TheFileDialogLeavesTheConsoleRunning) {
    IcecastServer server;
    write_settings(server);
    StationConfig station;
    station.control_enabled = true;
    station.control_port = static_cast<uint16_t>(test::free_tcp_port());
    station.control_token = "e2e-token-0123456789";
    std::ofstream(settings_path().parent_path() / "station.json") << format_station(station);
    const fs::path titles = dir_ / "títulos de hoy.txt";
    std::ofstream(titles) << "Artista - Tema\n";
    ASSERT_NO_FATAL_FAILURE(start_program());

    // The desktop's dialog is a window of the program's own beside the console.
    std::string dialog;
    auto find_dialog = [&] {
        std::string out;
        run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(program_->pid())}, env_,
            &out);
        dialog.clear();
        for (size_t at = 0; at < out.size();) {
            const size_t end = out.find('\n', at);
            const std::string id = out.substr(at, end - at);
            if (!id.empty() && id != window_) dialog = id;
            at = end == std::string::npos ? out.size() : end + 1;
        }
        return !dialog.empty();
    };
    bool opened = false;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
        click(kBrowseButton);
        opened = eventually(find_dialog, 10s);
    }
    ASSERT_TRUE(opened) << test::read_file(dir_ / "program.log");

    // While it is open, the frames still take the control point's commands.
    const std::string start = test::http_exchange(
        station.control_port,
        "POST /start HTTP/1.0\r\nAuthorization: Bearer e2e-token-0123456789\r\n\r\n");
    EXPECT_EQ(test::http_code(start), 202) << start;
    EXPECT_TRUE(eventually([&] { return mount_on_air(server); }, 20s))
        << test::read_file(dir_ / "program.log");
    ASSERT_TRUE(find_dialog()) << "the dialog closed by itself";

    // The operator types the file's path into the dialog: it lands in the settings.
    auto store = make_key_file_secret_store(dir_ / "data" / "KestrovaEncoder" / "secret.key");
    auto chosen = [&] {
        auto loaded = load_settings_from(settings_path(), *store);
        return loaded && loaded->metadata_file_path == titles.string();
    };
    for (int attempt = 0; attempt < 3 && !chosen(); ++attempt) {
        run({"xdotool", "windowfocus", dialog}, env_);
        run({"xdotool", "key", "--delay", "100", "ctrl+l"}, env_);
        run({"xdotool", "type", "--delay", "60", titles.string()}, env_);
        run({"xdotool", "key", "--delay", "100", "Return"}, env_);
        eventually(chosen, 5s);
    }
    EXPECT_TRUE(chosen()) << test::read_file(settings_path());
    EXPECT_TRUE(eventually([&] { return !find_dialog(); }, 10s));
}

// The Windows program (scripts/build-windows) under Wine, in the same window,
// PulseAudio daemon and Icecast server; run when KESTROVA_WINDOWS_ENCODER
// names its kestrova-encoder.exe. The Wine prefix is KESTROVA_WINE_PREFIX (an
// installed program lives inside its prefix), else the one beside the program.
// Wine's WASAPI has no loopback, so the tone comes from the sink's monitor,
// which it lists as a capture endpoint.
class WindowsConsoleEndToEnd : public ConsoleEndToEnd {
  protected:
    void SetUp() override {
        const char* exe = std::getenv("KESTROVA_WINDOWS_ENCODER");
        if (exe == nullptr || *exe == '\0') GTEST_SKIP() << "KESTROVA_WINDOWS_ENCODER not set";
        exe_ = fs::absolute(exe);
        const char* prefix = std::getenv("KESTROVA_WINE_PREFIX");
        prefix_ = prefix != nullptr && *prefix != '\0' ? fs::absolute(prefix)
                                                       : exe_.parent_path() / "wine-prefix";
        ASSERT_TRUE(fs::exists(prefix_ / "drive_c")) << prefix_ << " is not a Wine prefix";
        const passwd* user = ::getpwuid(::getuid());
        ASSERT_NE(user, nullptr);
        appdata_settings_ = prefix_ / "drive_c" / "users" / user->pw_name / "AppData" / "Roaming" /
                            "KestrovaEncoder" / "settings.json";
        std::error_code ignored;
        fs::remove(appdata_settings_, ignored);
        ConsoleEndToEnd::SetUp();
    }
    void TearDown() override {
        ConsoleEndToEnd::TearDown();
        if (prefix_.empty()) return;
        // Wine's server and services for the prefix outlive the program.
        run({"wineserver", "-k"},
            {"WINEPREFIX=" + prefix_.string(), "PATH=" + std::string(std::getenv("PATH"))});
        std::error_code ignored;
        fs::remove(appdata_settings_, ignored);
    }
    fs::path settings_path() const override { return appdata_settings_; }
    std::vector<std::string> program_command() const override {
        return {std::string(test::source_dir) + "/cmake/wine-run", prefix_.string(), exe_.string()};
    }

    fs::path exe_, prefix_, appdata_settings_;
};

TEST_F(WindowsConsoleEndToEnd, StartPutsTheMonitorToneOnAirAndStopEndsTheSource) {
    IcecastServer server;
    write_settings(server, "Monitor of Speakers [WASAPI]");
    ASSERT_NO_FATAL_FAILURE(start_program());

    Screenshot idle = screenshot("windows-idle.png");
    ASSERT_EQ(idle.width(), 960);
    ASSERT_EQ(idle.height(), 720);
    // A change the program saves: the file is then written in its own form.
    ASSERT_TRUE(click_until(kPowerButton, power_is_on)) << "limiter not on\n"
                                                        << test::read_file(dir_ / "program.log");
    ASSERT_TRUE(click_until(kStartStopButton, button_reads_stop))
        << "START not taken\n"
        << test::read_file(dir_ / "program.log");
    ASSERT_TRUE(eventually([&] { return mount_on_air(server); }, 30s))
        << test::read_file(dir_ / "program.log");

    // A Linux listener decodes the mount and hears the tone.
    const std::string pcm = test::run_capture(
        "ffmpeg",
        {"-nostdin", "-loglevel", "error", "-i", "http://127.0.0.1:" + server.port_text() + "/e2e",
         "-t", "3", "-f", "s16le", "-ac", "1", "-ar", "48000", "pipe:1"},
        20s);
    EXPECT_NEAR(test::tone_frequency(pcm, 48000, 48000 / 2), 1000.0, 10.0)
        << "decoded " << pcm.size() << " bytes";
    Screenshot on_air = screenshot("windows-on-air.png");
    EXPECT_GT(on_air.count_near(kClockOnAir, kClockLeft, kStatusTop, kClockRight, kStatusBottom),
              50)
        << "the on-air clock is not lit";

    EXPECT_TRUE(click_until(kStartStopButton,
                            [](const Screenshot& shot) { return !button_reads_stop(shot); }));
    EXPECT_TRUE(eventually([&] { return !mount_on_air(server); }, 10s))
        << "the source stayed on the server after STOP";

    // The password is kept as Base64 of a DPAPI blob (version 1; what follows
    // is Wine's own layout here, not Windows'), never in the clear.
    const std::string saved = test::read_file(settings_path());
    EXPECT_NE(saved.find("\"limiter_enabled\": true"), std::string::npos) << saved;
    EXPECT_EQ(saved.find(IcecastServer::source_password), std::string::npos) << saved;
    const std::string key = "\"password\": \"";
    const size_t at = saved.find(key);
    ASSERT_NE(at, std::string::npos) << saved;
    const size_t begin = at + key.size();
    const auto blob = base64_decode(saved.substr(begin, saved.find('"', begin) - begin));
    ASSERT_TRUE(blob) << saved;
    EXPECT_EQ(blob->substr(0, 4), std::string("\x01\0\0\0", 4));
    EXPECT_EQ(blob->find(IcecastServer::source_password), std::string::npos);
}

}  // namespace
}  // namespace kestrova
