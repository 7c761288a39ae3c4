#include "audio/device_discovery.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include "audio/capture.h"
#include "platform/thread_name.h"

namespace kestrova {

namespace {

void append_labels(AudioHost& host, bool output, std::vector<std::string>& labels) {
    auto devices = host.devices();
    if (!devices) return;
    const std::string suffix = output ? " [Loopback]" : " [" + host.name() + "]";
    for (const auto& device : devices.value()) {
        if (!device) continue;
        if (output ? !device->supports_output() : !device->supports_input()) continue;
        auto name = device->name();
        if (!name) continue;
        labels.push_back(name.value() + suffix);
    }
}

AsyncInitResult open_source(AudioHost& host, const AudioControlState& state,
                            const std::string& label, std::unique_ptr<CaptureStream>& current) {
    CaptureSetup setup =
        setup_audio_capture(host, label, state.levels_tx, state.limiter_rx, state.audio_tx);
    current = std::move(setup.stream);
    AsyncInitResult result;
    result.selected_device = label;
    result.status = std::move(setup.status);
    result.sample_rate = setup.sample_rate;
    result.channels = setup.channels;
    return result;
}

}  // namespace

std::vector<std::string> list_capture_sources(AudioHost& host) {
    std::vector<std::string> labels;
    append_labels(host, false, labels);
    append_labels(host, true, labels);
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    return labels;
}

std::vector<std::string> list_capture_sources() {
    auto host = make_default_audio_host();
    return list_capture_sources(*host);
}

std::string choose_start_label(const std::vector<std::string>& devices,
                               const std::optional<std::string>& saved_device) {
    if (saved_device && std::find(devices.begin(), devices.end(), *saved_device) != devices.end()) {
        return *saved_device;
    }
    return devices.empty() ? std::string(kNoDeviceLabel) : devices.front();
}

void audio_control_loop_on_host(AudioControlState state, AudioHost& host) {
    set_current_thread_name("audio-control");
    std::unique_ptr<CaptureStream> current;
    try {
        AsyncInitResult first;
        try {
            std::vector<std::string> devices = list_capture_sources(host);
            const std::string label = choose_start_label(devices, state.saved_device);
            first = open_source(host, state, label, current);
            first.devices = std::move(devices);
        } catch (const std::exception& e) {
            first.selected_device = kNoDeviceLabel;
            first.status = e.what();
        }
        state.init_tx.send(first);  // a failed send (interface gone) is ignored

        for (;;) {
            std::optional<HardwareCommand> command = state.hardware_rx.receive();
            if (!command) break;
            const std::string& label = std::get<SelectDevice>(*command).label;
            AsyncInitResult result;
            try {
                // The old stream stops delivering before the new device is opened.
                current.reset();
                result = open_source(host, state, label, current);
            } catch (const std::exception& e) {
                result = AsyncInitResult{};
                result.selected_device = label;
                result.status = e.what();
            }
            state.init_tx.send(result);
        }
    } catch (...) {
        // Nothing may leave a thread's top function; the stream goes below.
    }
    current.reset();
}

void audio_control_loop(AudioControlState state) {
    try {
        auto host = make_default_audio_host();
        audio_control_loop_on_host(std::move(state), *host);
    } catch (...) {
    }
}

}  // namespace kestrova
