// Listing the audio sources and the audio control thread, which opens the
// chosen source and serves device changes for the life of the program.
//
// audio_control_loop is a thread body: the application starts it once with
//     std::thread(audio_control_loop, std::move(state)).detach();
// It ends when every HardwareCommand sender is gone. No exception leaves it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "audio/audio_host.h"
#include "audio/dsp.h"
#include "base/channel.h"
#include "base/messages.h"

namespace kestrova {

// Selected label when there is no source at all.
inline constexpr const char* kNoDeviceLabel = "Ninguno";

struct AudioControlState {
    Sender<AudioLevels> levels_tx;
    Sender<AudioBlock> audio_tx;
    Sender<AsyncInitResult> init_tx;
    Receiver<NativeLimiter> limiter_rx;
    Receiver<HardwareCommand> hardware_rx;
    std::optional<std::string> saved_device;
};

// Runs on the platform's audio host (PulseAudio on Linux, WASAPI on Windows).
// If the host cannot be reached, it still reports a status and serves
// commands (each one tries to reach it again). A saved device that is not
// listed at start-up is looked for until it appears, and then opened in
// place of the one standing in for it, unless the operator has chosen a
// device meanwhile. Not overloaded, so that std::thread can take it by name.
void audio_control_loop(AudioControlState state);
// The same loop on any host (tests use a scripted one).
void audio_control_loop_on_host(AudioControlState state, AudioHost& host);

// Capture devices in enumeration order as "{name} [{host}]", then output
// devices as "{name} [Loopback]"; adjacent identical labels collapsed.
// Never fails: devices that cannot be listed or named are left out.
std::vector<std::string> list_capture_sources();
std::vector<std::string> list_capture_sources(AudioHost& host);

// The label opened at start: the saved one if listed, else the first, else "Ninguno".
std::string choose_start_label(const std::vector<std::string>& devices,
                               const std::optional<std::string>& saved_device);

}  // namespace kestrova
