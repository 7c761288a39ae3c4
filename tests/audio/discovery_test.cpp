// Device labels, the start-up choice and the audio control thread, on a
// scripted host.
#include <gtest/gtest.h>

#include <thread>

#include "audio/device_discovery.h"
#include "scripted_host.h"
#include "support/test_thread.h"

namespace kestrova {
namespace {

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
};

TEST(AudioControlLoop, StartsServesChangesAndEndsOnDisconnect) {
    ScriptedHost host;
    host.add(mic("Mic"));
    host.add(speaker("Speakers"));
    host.default_input = host.list[0];

    Harness h;
    test::TestThread thread(
        [&host, s = h.state("Gone [PulseAudio]")]() mutable {
            audio_control_loop_on_host(std::move(s), host);
        },
        [&h] { h.hardware.first = make_channel<HardwareCommand>(1).first; });

    auto first = h.init.second.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->devices,
              (std::vector<std::string>{"Mic [PulseAudio]", "Speakers [Loopback]"}));
    EXPECT_EQ(first->selected_device, "Mic [PulseAudio]");
    EXPECT_EQ(first->status, "Entrada Activa: Mic");
    EXPECT_TRUE(first->capture_running);
    EXPECT_EQ(first->sample_rate, 48000u);

    for (const char* label : {"Speakers [Loopback]", "a]b[c", "Mic [PulseAudio"}) {
        h.hardware.first.send(HardwareCommand{SelectDevice{label}});
        auto result = h.init.second.receive();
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
    test::TestThread thread(
        [&host, s = h.state(std::nullopt)]() mutable {
            audio_control_loop_on_host(std::move(s), host);
        },
        [&h] { h.hardware.first = make_channel<HardwareCommand>(1).first; });
    auto first = h.init.second.receive();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->devices.empty());
    EXPECT_EQ(first->selected_device, "Ninguno");
    EXPECT_EQ(first->status, "Error: No se encontró Ninguno...");
    EXPECT_FALSE(first->capture_running);
    EXPECT_EQ(first->sample_rate, 44100u);
    EXPECT_EQ(first->channels, 2u);

    h.hardware.first.send(HardwareCommand{SelectDevice{"Mic [PulseAudio]"}});
    auto second = h.init.second.receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, "Error: No se encontró Mic...");

    h.hardware.first = make_channel<HardwareCommand>(1).first;
    thread.join();
}

}  // namespace
}  // namespace kestrova
