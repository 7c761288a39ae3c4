// Device labels, the start-up choice and the audio control thread, on a
// scripted host.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "audio/device_discovery.h"
#include "scripted_host.h"
#include "support/test_thread.h"
#include "support/wait_until.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::mic;
using test::ScriptedHost;
using test::speaker;

TEST(ListCaptureSources, LabelsOrderAndCollapsing) {
    struct Case {
        const char* what;
        std::vector<std::shared_ptr<test::ScriptedDevice>> devices;
        std::vector<std::string> expected;
    };
    auto both = [] {
        auto d = speaker("Headset");
        d->input = true;
        return d;
    };
    const std::vector<Case> cases = {
        {"one microphone and one speaker",
         {speaker("Speakers"), mic("Mic (USB)")},
         {"Mic (USB) [PulseAudio]", "Speakers [Loopback]"}},
        {"a device with both directions is listed twice",
         {both()},
         {"Headset [PulseAudio]", "Headset [Loopback]"}},
        {"a device without a name is left out",
         {mic(std::nullopt), mic("Line"), speaker(std::nullopt)},
         {"Line [PulseAudio]"}},
        {"adjacent duplicates collapse, separated ones stay",
         {mic("Mic"), mic("Mic"), mic("Line"), mic("Mic")},
         {"Mic [PulseAudio]", "Line [PulseAudio]", "Mic [PulseAudio]"}},
        {"names are verbatim", {mic("  Mic  ")}, {"  Mic   [PulseAudio]"}},
        {"nothing at all", {}, {}},
    };
    for (const auto& c : cases) {
        ScriptedHost host;
        for (auto& d : c.devices) host.add(d);
        EXPECT_EQ(list_capture_sources(host), c.expected) << c.what;
    }

    ScriptedHost failing;
    failing.add(mic("Mic"));
    failing.enumeration_fails = true;
    EXPECT_TRUE(list_capture_sources(failing).empty());
}

TEST(ChooseStartLabel, SavedFirstOrPlaceholder) {
    const std::vector<std::string> list = {"A [PulseAudio]", "B [Loopback]"};
    struct Case {
        std::vector<std::string> devices;
        std::optional<std::string> saved;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {list, std::nullopt, "A [PulseAudio]"},
        {list, "B [Loopback]", "B [Loopback]"},
        {list, "b [Loopback]", "A [PulseAudio]"},  // case-sensitive
        {list, "B", "A [PulseAudio]"},             // never partially matched
        {{}, "B [Loopback]", "Ninguno"},
        {{}, std::nullopt, "Ninguno"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_start_label(c.devices, c.saved), c.expected) << c.saved.value_or("<none>");
    }
}

// The control thread's channels, held by the test the way the application holds them.
struct Harness {
    std::pair<Sender<AudioLevels>, Receiver<AudioLevels>> levels = make_channel<AudioLevels>(100);
    std::pair<Sender<AudioBlock>, Receiver<AudioBlock>> audio = make_channel<AudioBlock>(200);
    std::pair<Sender<AsyncInitResult>, Receiver<AsyncInitResult>> init =
        make_channel<AsyncInitResult>(1);
    std::pair<Sender<NativeLimiter>, Receiver<NativeLimiter>> limiter =
        make_channel<NativeLimiter>(10);
    std::pair<Sender<HardwareCommand>, Receiver<HardwareCommand>> hardware =
        make_channel<HardwareCommand>(10);

    AudioControlState state(std::optional<std::string> saved) {
        return AudioControlState{levels.first,   audio.first,     init.first,
                                 limiter.second, hardware.second, std::move(saved)};
    }

    // The control thread on `host`; letting go of the commands ends it.
    test::TestThread run_on(AudioHost& host, std::optional<std::string> saved) {
        return test::TestThread(
            [&host, s = state(std::move(saved))]() mutable {
                audio_control_loop_on_host(std::move(s), host);
            },
            [this] { hardware.first = make_channel<HardwareCommand>(1).first; });
    }
};

TEST(AudioControlLoop, StartsServesChangesAndEndsOnDisconnect) {
    ScriptedHost host;
    host.add(mic("Mic"));
    host.add(speaker("Speakers"));
    host.default_input = host.list[0];

    Harness h;
    test::TestThread thread = h.run_on(host, "Gone [PulseAudio]");

    auto first = test::receive_within(h.init.second, 10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->devices,
              (std::vector<std::string>{"Mic [PulseAudio]", "Speakers [Loopback]"}));
    EXPECT_EQ(first->selected_device, "Mic [PulseAudio]");
    EXPECT_EQ(first->status, "Entrada Activa: Mic");
    EXPECT_TRUE(first->capture_running);
    EXPECT_EQ(first->sample_rate, 48000u);

    for (const char* label : {"Speakers [Loopback]", "a]b[c", "Mic [PulseAudio"}) {
        h.hardware.first.send(HardwareCommand{SelectDevice{label}});
        auto result = test::receive_within(h.init.second, 10s);
        ASSERT_TRUE(result) << label;
        EXPECT_TRUE(result->devices.empty()) << label;
        EXPECT_EQ(result->selected_device, label);
    }

    // Dropping the last command sender ends the thread, which stops its stream.
    h.hardware.first = make_channel<HardwareCommand>(1).first;
    thread.join();

    // Each stream is stopped before the next one is built. Bracket labels that
    // name no known device fall back to the default capture device.
    const std::vector<std::string> expected = {
        "build Mic", "start Mic", "stop Mic", "build Speakers", "start Speakers", "stop Speakers",
        "build Mic", "start Mic", "stop Mic", "build Mic",      "start Mic",      "stop Mic"};
    EXPECT_EQ(host.log->events, expected);
    EXPECT_TRUE(host.log->live.empty());
}

TEST(AudioControlLoop, NoDevicesReportsPlaceholderAndKeepsServing) {
    ScriptedHost host;
    host.enumeration_fails = true;
    Harness h;
    test::TestThread thread = h.run_on(host, std::nullopt);
    auto first = test::receive_within(h.init.second, 10s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->devices.empty());
    EXPECT_EQ(first->selected_device, "Ninguno");
    EXPECT_EQ(first->status, "Error: No se encontró Ninguno...");
    EXPECT_FALSE(first->capture_running);
    EXPECT_EQ(first->sample_rate, 44100u);
    EXPECT_EQ(first->channels, 2u);

    h.hardware.first.send(HardwareCommand{SelectDevice{"Mic [PulseAudio]"}});
    auto second = test::receive_within(h.init.second, 10s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, "Error: No se encontró Mic...");

    h.hardware.first = make_channel<HardwareCommand>(1).first;
    thread.join();
}

// Plays a quiet block into the newest stream and returns the last sample
// that came out of the capture path.
float last_sample_through(ScriptedHost& host, Harness& h) {
    const std::vector<float> quiet(2 * 4800, 0.01f);
    EXPECT_FALSE(host.log->live.empty());
    if (host.log->live.empty()) return 0.0f;
    host.log->live.back()->on_data(InputBlock(std::span<const float>(quiet)));
    std::optional<AudioBlock> out = test::receive_within(h.audio.second, 10s);
    EXPECT_TRUE(out);
    return out && !out->empty() ? out->back() : 0.0f;
}

TEST(AudioControlLoop, EveryNewStreamKeepsTheOperatorsLimiter) {
    ScriptedHost host;
    host.add(mic("Mic"));
    host.add(speaker("Speakers"));
    Harness h;
    test::TestThread thread = h.run_on(host, "Mic [PulseAudio]");
    ASSERT_TRUE(test::receive_within(h.init.second, 10s));

    NativeLimiter operators;
    operators.enabled = true;
    operators.drive_db = 12.0f;
    h.limiter.first.send(operators);
    const float driven = 0.01f * std::pow(10.0f, 12.0f / 20.0f);
    EXPECT_NEAR(last_sample_through(host, h), driven, 1e-4f) << "first stream";

    // The operator picks another device: its stream starts with the same drive.
    h.hardware.first.send(HardwareCommand{SelectDevice{"Speakers [Loopback]"}});
    ASSERT_TRUE(test::receive_within(h.init.second, 10s));
    EXPECT_NEAR(last_sample_through(host, h), driven, 1e-4f) << "after a device change";

    // The device fails and comes back: the re-opened stream too.
    // Called through a copy: the control thread destroys the stream (and its
    // callback) as soon as it hears of the error, as a host's own thread
    // would have returned from the callback by then.
    ErrorCallback report = host.log->live.back()->on_error;
    report(StreamError{"unplugged"});
    auto lost = test::receive_within(h.init.second, 10s);
    ASSERT_TRUE(lost);
    EXPECT_TRUE(lost->capture_lost);
    auto back = test::receive_within(h.init.second, 10s);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->capture_lost);
    EXPECT_NEAR(last_sample_through(host, h), driven, 1e-4f) << "after a re-open";
}

TEST(AudioControlLoop, SoundServerThatComesUpLaterIsOpenedThen) {
    ScriptedHost host;
    host.enumeration_fails = true;  // the sound server is not up yet
    Harness h;
    test::TestThread thread = h.run_on(host, "Mic [PulseAudio]");
    auto first = test::receive_within(h.init.second, 10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, "Error: No se encontró Ninguno...");

    host.add(mic("Line"));
    host.add(mic("Mic"));
    host.enumeration_fails = false;
    auto up = test::receive_within(h.init.second, 10s);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->devices, (std::vector<std::string>{"Line [PulseAudio]", "Mic [PulseAudio]"}));
    EXPECT_EQ(up->selected_device, "Mic [PulseAudio]");  // the saved one
    EXPECT_EQ(up->status, "Entrada Activa: Mic");
}

// The sound server lists devices as they come up: the saved one, missing
// from the first list, is opened once it appears, whether the layer says so
// or the control thread finds it looking again.
TEST(AudioControlLoop, SavedDeviceListedLateReplacesTheOneStandingIn) {
    for (const bool announced : {false, true}) {
        SCOPED_TRACE(announced ? "announced by the layer" : "found by looking again");
        ScriptedHost host;
        host.add(mic("Built-in"));
        Harness h;
        test::TestThread thread = h.run_on(host, "USB [PulseAudio]");
        auto first = test::receive_within(h.init.second, 10s);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->selected_device, "Built-in [PulseAudio]");
        EXPECT_EQ(first->awaited_device, "USB [PulseAudio]");
        EXPECT_TRUE(first->capture_running);

        host.add(mic("USB"));
        if (announced) host.announce_change();
        auto found = test::receive_within(h.init.second, 10s);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->devices,
                  (std::vector<std::string>{"Built-in [PulseAudio]", "USB [PulseAudio]"}));
        EXPECT_EQ(found->selected_device, "USB [PulseAudio]");
        EXPECT_EQ(found->status, "Entrada Activa: USB");
        EXPECT_EQ(found->awaited_device, std::nullopt);
        EXPECT_TRUE(found->capture_running);
        const std::vector<std::string> expected = {"build Built-in", "start Built-in",
                                                   "stop Built-in", "build USB", "start USB"};
        EXPECT_EQ(host.log->events, expected);
    }
}

TEST(AudioControlLoop, OperatorsChoiceEndsTheWaitForTheSavedDevice) {
    ScriptedHost host;
    host.add(mic("Built-in"));
    host.add(mic("Line"));
    Harness h;
    test::TestThread thread = h.run_on(host, "USB [PulseAudio]");
    ASSERT_TRUE(test::receive_within(h.init.second, 10s));

    h.hardware.first.send(HardwareCommand{SelectDevice{"Line [PulseAudio]"}});
    auto chosen = test::receive_within(h.init.second, 10s);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->selected_device, "Line [PulseAudio]");
    EXPECT_EQ(chosen->awaited_device, std::nullopt);

    // The saved device comes up: the new list is passed on, the input stays.
    host.add(mic("USB"));
    host.announce_change();
    auto listed = test::receive_within(h.init.second, 10s);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->devices.size(), 3u);
    EXPECT_EQ(listed->selected_device, "Line [PulseAudio]");
    EXPECT_TRUE(listed->capture_running);
    EXPECT_EQ(std::count(host.log->events.begin(), host.log->events.end(), "build USB"), 0);
}

}  // namespace
}  // namespace kestrova
