// The main window's contents (central area and bottom panel) driven like an
// operator would: the mouse finds each control by its ID, clicks over several
// frames, and the test reads back the application state and what the frame
// showed.
#include <gtest/gtest.h>

#include <chrono>

#include "app/frame_model.h"
#include "support/imgui_harness.h"
#include "support/scripted_file_dialog.h"
#include "support/wait_until.h"
#include "ui/bottom_panel.h"
#include "ui/central_area.h"
#include "ui/editors.h"
#include "ui/file_dialog.h"
#include "ui/fonts.h"

namespace kestrova {
namespace {

using test::id_path;
using test::ImGuiHarness;
using namespace std::chrono_literals;

// The accent 0x26D07C split into ImGui's 0 to 1 channels, so 0x26 (38) becomes 38 / 255, about
// 0.149.
const ImVec4 kAccent(0x26 / 255.0f, 0xD0 / 255.0f, 0x7C / 255.0f, 1.0f);

// The main window's two containers, in the order the frame update lays
// them out (panel first, then the central area), after the frame's time and
// the lamp it sets.
class ConsoleTest : public ::testing::Test {
  protected:
    // Declaration order matters here: `app` binds to the object inside `t`, and the frame function
    // in `ui` uses `app`, so `t` has to be built first. Destruction runs the other way, and the
    // harness goes while the state it draws is still alive.
    test::TestApp t;
    KestrovaApp& app = t.app;
    // The lamp is set before anything is drawn, and the panel is drawn before the central area
    // handles its clicks. A click in the central area can therefore change what the panel shows
    // only from the next frame on, which is why tests call `ui.frame()` before reading the panel's
    // text.
    ImGuiHarness ui{[this] {
        app.frame_time = MonotonicClock::now();
        update_lamp(app);
        ImGui::BeginChild("bottom", ImVec2(0.0f, 100.0f));
        draw_bottom_panel_contents(app, kAccent);
        ImGui::EndChild();
        draw_central_area_contents(app, kAccent);
    }};

    // The child windows exist for ImGui only once a frame has submitted them, and `central()` is
    // dereferenced without a check by the ID helpers below.
    void SetUp() override { ui.frames(2); }
    // The file dialog setting outlives a test, while the dialog a test installs belongs to a local
    // of its body. Resetting it here keeps the next test from calling into an object that is gone.
    void TearDown() override { set_file_open_dialog({}); }

    ImGuiWindow* central() const { return ui.window("central_scroll"); }
    // Follows the same chain of IDs the drawing code pushes, each label hashed with the ID before
    // it as seed. For example, `server_item("###icecast")` goes from the central window through
    // "cards", "###server_card" and "server_grid" to "###icecast". A container added or renamed in
    // the interface breaks the chain, and the click then finds nothing.
    ImGuiID card_item(const char* card, std::initializer_list<const char*> rest) const {
        ImGuiID id = id_path(central()->ID, {"cards", card});  // the card's "###" id
        for (const char* label : rest) id = id_path(id, {label});
        return id;
    }
    ImGuiID server_item(const char* label) const {
        return card_item("###server_card", {"server_grid", label});
    }
    ImGuiID encoder_item(const char* label) const {
        return card_item("###encoder_card", {"encoder_grid", label});
    }
    ImGuiID input_item(const char* label) const { return card_item("###input_card", {label}); }
    // The button lives in the panel's child window, so clicks on it must name that window instead
    // of `central()`. ImGui hashes only from "###" on, so the ID stays the same while the label
    // changes between START and STOP.
    ImGuiID transmission_button() const {
        return id_path(ui.window("bottom")->ID, {"###transmission"});
    }

    // Opens a combo box, returns its list window (or nullptr).
    ImGuiWindow* open_combo(ImGuiID combo) {
        // A failed click gives nullptr, leaving the caller to assert, since a GoogleTest ASSERT
        // cannot be used in a function that returns a value.
        if (!ui.click(central(), combo)) return nullptr;
        ui.frame();  // the list lays itself out in its first frame
        // ImGui names a combo's popup by its nesting depth, not by the combo, so whichever
        // outermost list is open has this name.
        return ui.window("##Combo_00");
    }
    // A failed ASSERT returns from this helper only: the calling test goes on, and its own check
    // of the field that should have changed fails next.
    void choose(ImGuiID combo, const char* entry) {
        ImGuiWindow* list = open_combo(combo);
        ASSERT_NE(list, nullptr);
        ui.click(list, id_path(list->ID, {entry}));
    }
};

TEST_F(ConsoleTest, ServerTypeTogglesUserRowInTheSameFrame) {
    app.server.username = "dj_maria";
    app.server.password = "s3cret-pass";
    ui.frame();
    EXPECT_TRUE(ui.shows("● Icecast"));
    EXPECT_TRUE(ui.shows("○ Shoutcast"));
    EXPECT_TRUE(ui.shows("Usuario:"));
    EXPECT_TRUE(ui.shows("dj_maria"));
    EXPECT_FALSE(ui.shows("s3cret-pass")) << "the password field must be masked";

    // No extra frame is drawn before the row is checked, so the row must depend on the type as it
    // stands after the click. The round marks are checked one frame later.
    ASSERT_TRUE(ui.click(central(), server_item("###shoutcast")));
    EXPECT_EQ(app.server.server_type, ServerType::Shoutcast);
    EXPECT_FALSE(ui.shows("Usuario:")) << "row must go in the click's own frame";
    EXPECT_EQ(app.server.username, "dj_maria");
    ui.frame();
    EXPECT_TRUE(ui.shows("○ Icecast"));
    EXPECT_TRUE(ui.shows("● Shoutcast"));

    ASSERT_TRUE(ui.click(central(), server_item("###shoutcast")));  // already selected
    EXPECT_EQ(app.server.server_type, ServerType::Shoutcast);

    // Switching back shows the same user name, so hiding the row must not clear it.
    ASSERT_TRUE(ui.click(central(), server_item("###icecast")));
    EXPECT_EQ(app.server.server_type, ServerType::Icecast);
    EXPECT_TRUE(ui.shows("Usuario:"));
    EXPECT_TRUE(ui.shows("dj_maria"));
}

TEST_F(ConsoleTest, TypingIntoAServerFieldEditsIt) {
    app.server.mountpoint = "/live";
    ASSERT_TRUE(ui.click(central(), server_item("##mountpoint")));
    ImGuiIO& io = ImGui::GetIO();
    // Characters are only queued here; the field takes them in the next frame. The result "/live2"
    // also needs the click to have left the caret at the end of "/live".
    for (char ch : std::string("2")) io.AddInputCharacter(static_cast<unsigned>(ch));
    ui.frame();
    EXPECT_EQ(app.server.mountpoint, "/live2");
}

TEST_F(ConsoleTest, CodecListOrderAndQualityBlock) {
    ImGuiWindow* list = open_combo(encoder_item("##codec_selector"));
    ASSERT_NE(list, nullptr);
    const std::string& shown = ui.text();
    size_t last = 0;
    for (AudioCodec codec : {AudioCodec::Opus, AudioCodec::Aac, AudioCodec::Mp3, AudioCodec::Ac3,
                             AudioCodec::Ac3Plus}) {
        // Each search starts at the previous hit, so the order is checked too: a label that
        // appears only before its predecessor gives npos.
        const size_t at = shown.find(codec_label(codec), last);
        ASSERT_NE(at, std::string::npos) << codec_label(codec) << " missing or out of order";
        last = at;
    }
    ui.click(list, id_path(list->ID, {"MP3"}));
    EXPECT_EQ(app.selected_codec, AudioCodec::Mp3);
    ui.frame();
    EXPECT_TRUE(ui.shows("Alg: 0"));

    struct Case {
        const char* entry;
        AudioCodec codec;
        std::vector<const char*> present, absent;
    };
    const Case cases[] = {
        {"AC-3 (Dolby Digital)", AudioCodec::Ac3, {}, {"Alg:", "Cod:", "Cut:", "VBR (Opus)"}},
        {"E-AC-3 (Dolby+)", AudioCodec::Ac3Plus, {}, {"Alg:", "Cod:", "VBR (Opus)"}},
        {"AAC (FDK)", AudioCodec::Aac, {"Cod:", "Cut:", "18000Hz"}, {"Alg:", "VBR (Opus)"}},
        {"Opus (Ultra Low Latency)", AudioCodec::Opus, {"VBR (Opus)"}, {"Alg:", "Cod:"}},
    };
    // The cases run on from one another, starting at MP3, so each also checks that the quality
    // controls of the codec before it have gone. AAC, for instance, must bring its own "Cod:" and
    // "Cut:" after two codecs without them.
    for (const Case& c : cases) {
        choose(encoder_item("##codec_selector"), c.entry);
        EXPECT_EQ(app.selected_codec, c.codec) << c.entry;
        ui.frame();
        for (const char* s : c.present) EXPECT_TRUE(ui.shows(s)) << c.entry << ": " << s;
        for (const char* s : c.absent) EXPECT_FALSE(ui.shows(s)) << c.entry << ": " << s;
        EXPECT_TRUE(ui.shows(codec_label(c.codec)));
    }
}

TEST_F(ConsoleTest, EncoderChoicesLandInTheirFields) {
    app.selected_codec = AudioCodec::Ac3;
    app.encoder.bitrate = 160;  // from a settings file: no entry offers it
    ui.frame();
    EXPECT_TRUE(ui.shows("160 kbps"));

    ImGuiWindow* list = open_combo(encoder_item("##bitrate_selector"));
    ASSERT_NE(list, nullptr);
    // The loop needs the list still open; 160 is not among the choices, yet the closed combo had
    // to show it as it was.
    for (unsigned kbps : kBitrateChoices) {
        EXPECT_TRUE(ui.shows(std::to_string(kbps) + " kbps")) << kbps;
    }
    ui.click(list, id_path(list->ID, {"320 kbps"}));
    EXPECT_EQ(app.encoder.bitrate, 320u);

    // Both rates are chosen in turn, so at least one choice has to change the field, whatever the
    // default was.
    choose(encoder_item("##samplerate_selector"), "44100");
    EXPECT_EQ(app.encoder.sample_rate, 44100u);
    choose(encoder_item("##samplerate_selector"), "48000");
    EXPECT_EQ(app.encoder.sample_rate, 48000u);

    ASSERT_TRUE(ui.click(central(), encoder_item("Mono")));
    EXPECT_EQ(app.encoder.channels, 1u);
    ASSERT_TRUE(ui.click(central(), encoder_item("St.")));
    EXPECT_EQ(app.encoder.channels, 2u);
}

TEST_F(ConsoleTest, AacCutoffMovesInStepsOfHundred) {
    app.selected_codec = AudioCodec::Aac;
    ui.frame();
    const auto slider = ui.find(central(), encoder_item("##aac_cutoff"));
    ASSERT_TRUE(slider);
    for (float f : {0.0f, 0.33f, 0.5f, 0.77f, 0.999f}) {
        // `f` is a fraction of the slider's width. ImGui keeps half a grab's width free at each
        // end, so a click at 0.999 already counts as the far end and gives the full 20000 checked
        // after the loop.
        ui.click(ImVec2(slider->Min.x + f * slider->GetWidth(), slider->GetCenter().y));
        EXPECT_EQ(app.encoder.aac_cutoff % 100, 0u) << f;
        EXPECT_GE(app.encoder.aac_cutoff, 10000u);
        EXPECT_LE(app.encoder.aac_cutoff, 20000u);
    }
    EXPECT_EQ(app.encoder.aac_cutoff, 20000u);
}

TEST_F(ConsoleTest, PowerButtonFlipsTheLimiter) {
    EXPECT_TRUE(ui.shows(" ⏽ POWER: OFF "));
    ASSERT_TRUE(ui.click(central(), input_item("###power")));
    EXPECT_TRUE(app.limiter.enabled);
    ui.frame();
    EXPECT_TRUE(ui.shows(" ⏼ POWER: ON "));
    ASSERT_TRUE(ui.click(central(), input_item("###power")));
    EXPECT_FALSE(app.limiter.enabled);
}

// Only the flag is checked here; the window it opens is covered by the whole-frame test.
TEST_F(ConsoleTest, AdvButtonFlipsTheDynamicsWindow) {
    ASSERT_TRUE(ui.click(central(), input_item("###adv")));
    EXPECT_TRUE(app.show_dynamics);
    ASSERT_TRUE(ui.click(central(), input_item("###adv")));
    EXPECT_FALSE(app.show_dynamics);
}

TEST_F(ConsoleTest, ChoosingADeviceWhileOnAir) {
    const std::string mic = "Mic (USB) [PulseAudio]";
    const std::string speakers = "Speakers [Loopback]";
    struct Case {
        int entry;
        bool changes;
    };
    // Entry 0 is the device already selected and must disturb nothing; entry 1 is a real change.
    // The first case also has to leave the hardware channel empty, since the second expects
    // exactly one command in it.
    for (const Case& c : {Case{0, false}, Case{1, true}}) {
        app.devices = {mic, speakers};
        app.selected_device = mic;
        app.is_streaming = true;
        // The on-air state is set by hand, with no worker behind it. The test keeps its own handle
        // on the flag to see the stop request whatever the application does with its copy.
        const StopFlag flag = app.stop_flag = make_stop_flag();
        app.connection_status = Connected{MonotonicClock::now()};
        app.status_message = "Conexión exitosa, en vivo.";

        ImGuiWindow* list = open_combo(input_item("##audio_device_selector"));
        ASSERT_NE(list, nullptr);
        const std::string& entry = app.devices[c.entry];
        // Each entry's ID is its index in the list and then its label, hence the extra step
        // through `id_of_int`.
        ui.click(list, id_path(test::id_of_int(list->ID, c.entry), {entry.c_str()}));
        EXPECT_EQ(app.selected_device, entry);

        HardwareCommand sent;
        if (!c.changes) {
            EXPECT_EQ(t.hardware_rx().try_receive(sent), ReceiveStatus::empty);
            EXPECT_TRUE(app.is_streaming);
            EXPECT_FALSE(flag->load());
            continue;
        }
        ASSERT_EQ(t.hardware_rx().try_receive(sent), ReceiveStatus::ok);
        EXPECT_EQ(std::get<SelectDevice>(sent).label, speakers);
        EXPECT_EQ(t.hardware_rx().try_receive(sent), ReceiveStatus::empty);
        EXPECT_EQ(app.status_message, "Reiniciando stream por cambio de hardware...");
        EXPECT_TRUE(flag->load());
        EXPECT_FALSE(app.is_streaming);
        // Changing the device asks the stream to stop but does not touch the connection status.
        // For a while the button therefore offers START while the lamp still says ON AIR, as the
        // next frame shows.
        EXPECT_TRUE(std::holds_alternative<Connected>(app.connection_status));
        ui.frame();
        EXPECT_TRUE(ui.shows("START TRANSMISSION"));
        EXPECT_TRUE(ui.shows("ON AIR"));
        EXPECT_TRUE(ui.shows("Reiniciando stream por cambio de hardware..."));
    }
}

TEST_F(ConsoleTest, LongDeviceNamesShortenOnTheFaceOnly) {
    const std::string name = "Entrada de linea estudio B 12345X";  // 33 characters
    ASSERT_EQ(name.size(), 33u);
    app.devices = {name};
    app.selected_device = name;
    ui.frame();
    // The face keeps the first 14 characters and the last 14 (33 - 19), joined by three dots. That
    // makes "Entrada de lin...tudio B 12345X", 31 characters, with the five at positions 14 to 18
    // left out.
    EXPECT_TRUE(ui.shows(name.substr(0, 14) + "..." + name.substr(19)));
    EXPECT_FALSE(ui.shows(name));
    ASSERT_NE(open_combo(input_item("##audio_device_selector")), nullptr);
    EXPECT_TRUE(ui.shows(name));
}

TEST_F(ConsoleTest, MetadataFileChooser) {
    test::ScriptedFileDialog dialog;
    set_file_open_dialog(dialog.dialog());
    EXPECT_TRUE(ui.shows("No seleccionado"));
    // The dialog answers on its own thread; a later frame takes the answer.
    auto browse = [&] {
        ASSERT_TRUE(ui.click(central(), input_item("###browse")));
        ASSERT_TRUE(test::wait_until(
            [&] {
                // The predicate draws a frame on each look because the answer is taken up inside a
                // frame; waiting without drawing would run to the deadline.
                ui.frame();
                return !file_open_dialog_is_open();
            },
            10s));
    };

    browse();  // cancelled
    ASSERT_EQ(dialog.shown().size(), 1u);
    EXPECT_FALSE(dialog.shown()[0].folder);
    EXPECT_EQ(dialog.shown()[0].filter.name, "Text");
    EXPECT_EQ(dialog.shown()[0].filter.extensions, std::vector<std::string>{"txt"});
    EXPECT_FALSE(app.metadata_file_path);

    dialog.answer("/home/op/radio/titles.txt");
    browse();
    EXPECT_EQ(app.metadata_file_path, "/home/op/radio/titles.txt");
    ui.frame();
    EXPECT_TRUE(ui.shows(ui_text("📄 ") + "titles.txt"));
    EXPECT_FALSE(ui.shows("No seleccionado"));

    dialog.answer(std::nullopt);  // a later cancel keeps the chosen file
    browse();
    // The count proves that the dialog did open a third time, so the path was kept through a
    // cancel and not because nothing happened.
    EXPECT_EQ(dialog.shown().size(), 3u);
    EXPECT_EQ(app.metadata_file_path, "/home/op/radio/titles.txt");

    // A path ending in a slash has no file name, so only the icon is shown, not the folder's name.
    app.metadata_file_path = "/home/op/radio/";
    ui.frame();
    EXPECT_TRUE(ui.shows(ui_text("📄 ")));
    EXPECT_FALSE(ui.shows("radio"));

    // The small cross beside the name clears the choice.
    ASSERT_TRUE(ui.click(central(), input_item("###clear_metadata")));
    EXPECT_FALSE(app.metadata_file_path);
    ui.frame();
    EXPECT_TRUE(ui.shows("No seleccionado"));
    EXPECT_FALSE(ui.shows("✕"));
}

TEST_F(ConsoleTest, StatusDisplayAndStatusLine) {
    struct Case {
        ConnectionStatus status;
        const char* word;
        const char* time;
    };
    // 3661 seconds is 1 h, 1 min and 1 s. The frame reads its own, slightly later clock, and the
    // expected text holds as long as less than a second passes in between.
    const auto now = MonotonicClock::now();
    const Case cases[] = {
        {Disconnected{}, "STANDBY", "00:00:00"},
        {Connecting{}, "LINKING", "00:00:00"},
        {Connected{now - std::chrono::seconds(3661)}, "ON AIR", "01:01:01"},
        {Error{"x"}, "ALARM", "00:00:00"},
    };
    for (const Case& c : cases) {
        app.connection_status = c.status;
        ui.frame();
        EXPECT_TRUE(ui.shows(c.word)) << c.word;
        EXPECT_TRUE(ui.shows(c.time)) << c.word;
    }
    // A lost input shows ALARM even while the connection is up.
    app.connection_status = Connected{now - std::chrono::seconds(3661)};
    app.input_lost = true;
    ui.frame();
    EXPECT_TRUE(ui.shows("ALARM"));
    EXPECT_FALSE(ui.shows("ON AIR"));
    // Left set, the lost input would keep the lamp on ALARM for the rest of the test.
    app.input_lost = false;

    app.status_message = "Conexión exitosa, en vivo.";
    ui.frame();
    EXPECT_TRUE(ui.shows(app.status_message));
    // The alarm wraps onto a second line and loses the emoji variation
    // selector the font cannot draw.
    app.status_message = "⚠️ ERROR: ENTRADA SILENCIOSA (Verificar Permisos de Micrófono)";
    ui.frame();
    EXPECT_TRUE(ui.shows("⚠ ERROR: ENTRADA SILENCIOSA (Verificar Permisos de Micrófono)"));
    // A text too long for its place is cut, never dropped.
    app.status_message = "Error de Conexión: " + std::string(400, 'e');
    ui.frame();
    // Both ends of the cut are checked: the beginning survives, and the text ends in dots after
    // some of the 400 letters.
    EXPECT_TRUE(ui.shows("Error de Conexión: eee"));
    EXPECT_TRUE(ui.shows("e..."));
    EXPECT_FALSE(ui.shows(app.status_message));
}

TEST_F(ConsoleTest, TransmissionButtonStartsAndStops) {
    // A real worker starts; this address fails at once and it retries until STOP.
    app.server.ip = "127.0.0.1";
    app.server.port = "not-a-port";
    EXPECT_TRUE(ui.shows("START TRANSMISSION"));
    ASSERT_TRUE(ui.click(ui.window("bottom"), transmission_button()));
    EXPECT_TRUE(app.is_streaming);
    EXPECT_TRUE(std::holds_alternative<Connecting>(app.connection_status));
    EXPECT_TRUE(app.status_rx.has_value());
    // A copy of the flag, so that the worker's stop signal can still be read after STOP has reset
    // the application's side.
    const StopFlag flag = app.stop_flag;
    EXPECT_FALSE(flag->load());
    ui.frame();
    EXPECT_TRUE(ui.shows("STOP TRANSMISSION"));
    EXPECT_TRUE(ui.shows("LINKING"));

    ASSERT_TRUE(ui.click(ui.window("bottom"), transmission_button()));
    // STOP takes effect in the state at once, without waiting for the worker to end. With the
    // status receiver dropped, a late report from that worker cannot bring the old connection
    // back.
    EXPECT_FALSE(app.is_streaming);
    EXPECT_TRUE(flag->load());
    EXPECT_TRUE(std::holds_alternative<Disconnected>(app.connection_status));
    EXPECT_FALSE(app.status_rx.has_value());
}

TEST(StatusDisplay, LooksAndOnAirTime) {
    EXPECT_EQ(format_on_air_time(0), "00:00:00");
    EXPECT_EQ(format_on_air_time(59), "00:00:59");
    EXPECT_EQ(format_on_air_time(86399), "23:59:59");
    // Hours do not wrap into days: 86400 seconds gives 24:00:00, and from 100 hours the field
    // grows to three digits.
    EXPECT_EQ(format_on_air_time(86400), "24:00:00");
    EXPECT_EQ(format_on_air_time(100 * 3600), "100:00:00");

    const PremultipliedRgba accent = palette::accent;
    const auto now = MonotonicClock::now();
    EXPECT_EQ(status_look(Lamp::standby, Disconnected{}, accent, now).time_colour,
              scale_premultiplied(accent, 0.2f));
    EXPECT_EQ(status_look(Lamp::linking, Connecting{}, accent, now).word_colour, rgb_hex(0xFFD23C));
    EXPECT_EQ(status_look(Lamp::linking, Connecting{}, accent, now).time_colour,
              scale_premultiplied(accent, 0.3f));
    // `now` is passed in, so the elapsed time is exactly 100 hours however slowly the test runs.
    const Connected long_ago{now - std::chrono::hours(100)};
    const StatusLook on_air = status_look(Lamp::on_air, long_ago, accent, now);
    EXPECT_STREQ(on_air.word, "ON AIR");
    EXPECT_EQ(on_air.time, "100:00:00");
    EXPECT_EQ(on_air.time_colour, accent);
    // A start instant after `now` never shows a negative time.
    EXPECT_EQ(status_look(Lamp::on_air, Connected{now + std::chrono::seconds(5)}, accent, now).time,
              "00:00:00");
    // The word follows the lamp and the time follows the connection status. The same alarm lamp
    // gives 00:00:00 in dark red with an Error, which has no start instant, but a running time in
    // the accent colour with a Connected.
    const StatusLook error = status_look(Lamp::alarm, Error{"x"}, accent, now);
    EXPECT_EQ(error.time, "00:00:00");
    EXPECT_EQ(error.time_colour, rgb_hex(0x641414));
    // An alarm on a live connection (dead air, a lost input) keeps the time running.
    const StatusLook live_alarm = status_look(Lamp::alarm, long_ago, accent, now);
    EXPECT_STREQ(live_alarm.word, "ALARM");
    EXPECT_EQ(live_alarm.word_colour, rgb_hex(0xFF3232));
    EXPECT_EQ(live_alarm.time, "100:00:00");
    EXPECT_EQ(live_alarm.time_colour, accent);
}

}  // namespace
}  // namespace kestrova
