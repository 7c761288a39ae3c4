// The console's controls inside the whole frame update: what they change is
// handed to the capture side and saved in the frame of the change.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/imgui_harness.h"
#include "support/scripted_file_dialog.h"
#include "support/wait_until.h"
#include "ui/file_dialog.h"

namespace kestrova {
namespace {

using test::id_path;
using test::ImGuiHarness;
using namespace std::chrono_literals;

// Clicks the console's own widgets through whole app.update() frames, then looks at what came out:
// the settings saved in t.saved, and the limiter states and hardware commands waiting in their
// channels. SetUp empties the limiter channel and runs two frames, so each test starts from a
// laid-out console and sees just its own changes. Widgets are found by hashed ImGui IDs built
// along their nesting, not by screen position. The tests stand in for the other ends too: the
// capture side, a stream worker and the operator at the file dialog.
class ConsoleUpdateTest : public ::testing::Test {
  protected:
    test::TestApp t;
    KestrovaApp& app = t.app;
    ImGuiHarness ui{[this] { app.update(); }, ImVec2(960.0f, 720.0f), false};

    // The installed dialog is reached through a free function and outlives the fixture, so it is
    // removed after each test, even one that a failed ASSERT ended early.
    void TearDown() override { set_file_open_dialog({}); }

    void SetUp() override {
        NativeLimiter initial;
        while (t.limiter_rx().try_receive(initial) == ReceiveStatus::ok) {
        }
        ui.frames(2);
    }

    ImGuiWindow* central() const { return ui.window("central_scroll"); }
    // Each label is hashed with the ID before it as seed, so the order must follow the nesting in
    // the drawing code. A "###" label hashes the same whatever visible text stands before it. The
    // central window must exist already, as its ID is read without a check.
    ImGuiID card_item(const char* card, std::initializer_list<const char*> rest) const {
        ImGuiID id = id_path(central()->ID, {"cards", card});
        for (const char* label : rest) id = id_path(id, {label});
        return id;
    }
    // The click opens the list, and the extra frame lets its popup window appear before it is
    // looked up. "##Combo_00" is ImGui's name for a combo popup that is not nested in another. A
    // failed ASSERT leaves this helper, not the test that called it.
    void choose(ImGuiID combo, const char* entry) {
        ASSERT_TRUE(ui.click(central(), combo));
        ui.frame();
        ImGuiWindow* list = ui.window("##Combo_00");
        ASSERT_NE(list, nullptr);
        ui.click(list, id_path(list->ID, {entry}));
    }
    // Saves so far, and the limiter hand-overs waiting on the capture side.
    size_t saves() const { return t.saved.size(); }
    // Receiving takes the states out of the channel, so a second call returns just what was sent
    // since the first.
    std::vector<NativeLimiter> handed_over() {
        std::vector<NativeLimiter> out;
        NativeLimiter l;
        while (t.limiter_rx().try_receive(l) == ReceiveStatus::ok) out.push_back(l);
        return out;
    }
};

TEST_F(ConsoleUpdateTest, PowerIsHandedOverAndSavedInTheSameFrame) {
    ASSERT_TRUE(handed_over().empty());
    // Compared with a count taken here, because the frames in SetUp may have saved already.
    const size_t before = saves();
    ASSERT_TRUE(ui.click(central(), card_item("###input_card", {"###power"})));
    // click() ends with the frame of the release, in which the button fired.
    const auto limiters = handed_over();
    ASSERT_EQ(limiters.size(), 1u);
    EXPECT_TRUE(limiters[0].enabled);
    ASSERT_EQ(saves(), before + 1);
    EXPECT_TRUE(t.saved.back().limiter_enabled);
    ui.frames(2);
    EXPECT_EQ(saves(), before + 1) << "nothing changed, nothing saved";
}

TEST_F(ConsoleUpdateTest, EditorChoicesAreSaved) {
    // The entry's text is what gets clicked, while the saved setting is the number behind it: "320
    // kbps" is stored as 320.
    choose(card_item("###encoder_card", {"encoder_grid", "##bitrate_selector"}), "320 kbps");
    ASSERT_FALSE(t.saved.empty());
    EXPECT_EQ(t.saved.back().encoder.bitrate, 320u);

    choose(card_item("###encoder_card", {"encoder_grid", "##samplerate_selector"}), "44100");
    EXPECT_EQ(t.saved.back().encoder.sample_rate, 44100u);

    ASSERT_TRUE(ui.click(central(), card_item("###encoder_card", {"encoder_grid", "Mono"})));
    EXPECT_EQ(t.saved.back().encoder.channels, 1u);

    const std::string user = app.server.username;
    ASSERT_TRUE(ui.click(central(), card_item("###server_card", {"server_grid", "###shoutcast"})));
    EXPECT_EQ(t.saved.back().server.server_type, ServerType::Shoutcast);
    EXPECT_EQ(t.saved.back().server.username, user) << "a hidden user name is still saved";
}

TEST_F(ConsoleUpdateTest, ClearingTheMetadataFileIsSavedInThatFrame) {
    app.metadata_file_path = "/home/op/radio/titles.txt";
    // A save caused by setting the path directly falls into these two frames, before the count is
    // taken, so the click is the one change left to count.
    ui.frames(2);
    const size_t before = saves();
    ASSERT_TRUE(ui.click(central(), card_item("###input_card", {"###clear_metadata"})));
    ASSERT_EQ(saves(), before + 1);
    EXPECT_FALSE(t.saved.back().metadata_file_path);
}

TEST_F(ConsoleUpdateTest, NewDeviceWhileOnAirStopsAndIsSaved) {
    app.devices = {"Mic (USB) [PulseAudio]", "Speakers [Loopback]"};
    app.selected_device = app.devices[0];
    app.is_streaming = true;
    // A second handle to the app's flag, such as a worker would hold, so that the stop can still
    // be seen whatever the app does with its own.
    const StopFlag flag = app.stop_flag = make_stop_flag();
    // The test keeps the sending end and plays the worker: no real stream runs here, the on-air
    // state is put together by hand.
    auto [status_tx, status_rx] = make_channel<ConnectionStatus>(10);
    app.status_rx = status_rx;
    app.connection_status = Connected{MonotonicClock::now()};
    ui.frame();

    ASSERT_TRUE(ui.click(central(), card_item("###input_card", {"##audio_device_selector"})));
    ui.frame();
    ImGuiWindow* list = ui.window("##Combo_00");
    ASSERT_NE(list, nullptr);
    // Device entries are nested under their index in the list, here 1 for the second device, so
    // the path needs that number before the label.
    ui.click(list, id_path(test::id_of_int(list->ID, 1), {"Speakers [Loopback]"}));

    HardwareCommand sent;
    // No waiting here: the command must be in the channel by the time click() returns.
    ASSERT_EQ(t.hardware_rx().try_receive(sent), ReceiveStatus::ok);
    EXPECT_EQ(std::get<SelectDevice>(sent).label, "Speakers [Loopback]");
    EXPECT_TRUE(flag->load());
    EXPECT_FALSE(app.is_streaming);
    EXPECT_EQ(app.status_message, "Reiniciando stream por cambio de hardware...");
    EXPECT_TRUE(app.status_rx.has_value()) << "the status channel stays";
    EXPECT_EQ(t.saved.back().selected_audio_device, "Speakers [Loopback]");
    // The limiter goes to the capture side once with the new device, although no limiter control
    // was touched.
    EXPECT_EQ(handed_over().size(), 1u);

    // The two texts come from different state: the button follows is_streaming, already false,
    // while the display follows connection_status, still Connected until the worker reports
    // otherwise.
    ui.frame();
    EXPECT_TRUE(ui.shows("START TRANSMISSION"));  // the panel comes first in the frame
    EXPECT_TRUE(ui.shows("ON AIR"));

    // The stopped worker's last status still reaches the display.
    ASSERT_EQ(status_tx.try_send(ConnectionStatus{Disconnected{}}), SendStatus::ok);
    ui.frames(2);
    EXPECT_TRUE(ui.shows("STANDBY"));
}

TEST_F(ConsoleUpdateTest, FramesGoOnWhileTheFileDialogIsOpen) {
    test::ScriptedFileDialog dialog;
    // With hold set, the scripted dialog stays open until release(), which gives the frames below
    // a dialog to run beside.
    dialog.answer("/srv/playout/now playing.txt", /*hold=*/true);
    set_file_open_dialog(dialog.dialog());
    const ImGuiID browse = card_item("###input_card", {"###browse"});
    ASSERT_TRUE(ui.click(central(), browse));
    // The dialog runs on a thread of its own, so the click may return before it is showing.
    ASSERT_TRUE(dialog.wait_until_showing());

    // While the operator browses, frames take in what the audio side reports.
    const uint64_t frames = app.frame_count;
    AsyncInitResult found;
    found.devices = {"Mic (USB) [PulseAudio]"};
    found.selected_device = "Mic (USB) [PulseAudio]";
    found.status = "Dispositivo listo";
    found.capture_running = true;
    ASSERT_EQ(t.audio_side->init_tx.try_send(found), SendStatus::ok);
    ui.frame();
    // One more frame counted means that update() came back while the dialog was still open.
    EXPECT_EQ(app.frame_count, frames + 1);
    EXPECT_EQ(app.status_message, "Dispositivo listo");
    EXPECT_TRUE(app.input_ready);

    // A second press does not open a second dialog.
    ASSERT_TRUE(ui.click(central(), browse));
    EXPECT_EQ(dialog.shown().size(), 1u);
    EXPECT_FALSE(app.metadata_file_path);

    // The choice lands, and is saved, in the frame that takes it.
    dialog.release();
    // The answer comes from another thread, so the number of frames it takes is not known. Each
    // try draws one frame and the loop ends at the first that has the path, so the save checked
    // below must come from that same frame.
    ASSERT_TRUE(test::wait_until(
        [&] {
            ui.frame();
            return app.metadata_file_path.has_value();
        },
        10s));
    EXPECT_EQ(app.metadata_file_path, "/srv/playout/now playing.txt");
    ASSERT_FALSE(t.saved.empty());
    EXPECT_EQ(t.saved.back().metadata_file_path, "/srv/playout/now playing.txt");
    EXPECT_FALSE(file_open_dialog_is_open());
    EXPECT_EQ(dialog.shown().size(), 1u);
}

}  // namespace
}  // namespace kestrova
