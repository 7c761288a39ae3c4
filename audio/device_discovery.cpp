#include "audio/device_discovery.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>
#include <variant>

#include "audio/capture.h"
#include "base/thread_body.h"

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

// What wakes the audio control thread: the interface's device choice, the
// layer's word that devices came or went, the running stream's failure, or
// the interface letting go of its command sender.
struct DeviceChoice {
    std::string label;
};
struct DevicesChanged {};
struct CaptureLost {
    uint64_t stream;  // which stream failed (a replaced one's report is stale)
    std::string error;
};
struct InterfaceGone {};
using ControlEvent = std::variant<DeviceChoice, DevicesChanged, CaptureLost, InterfaceGone>;

constexpr size_t kEventCapacity = 16;
// While the open device is lost, it is looked for again this often (a
// restarted sound server announces nothing).
constexpr auto kLostRetry = std::chrono::seconds(1);
constexpr auto kLostSlice = std::chrono::milliseconds(100);

// The hardware channel's commands become events, so the control thread
// waits on one channel; its disconnection becomes InterfaceGone.
void forward_commands(Receiver<HardwareCommand> commands, Sender<ControlEvent> events) {
    run_thread_body("audio-commands", [&] {
        while (std::optional<HardwareCommand> command = commands.receive()) {
            events.send(ControlEvent{DeviceChoice{std::get<SelectDevice>(*command).label}});
        }
    });
    // Whatever ended the loop, the control thread must hear that the
    // commands are over.
    run_thread_body("audio-commands", [&] { events.send(ControlEvent{InterfaceGone{}}); });
}

class AudioControl {
  public:
    AudioControl(AudioControlState& state, AudioHost& host, Sender<ControlEvent> events)
        : state_(state), host_(host), events_(std::move(events)) {}
    ~AudioControl() { close(); }

    AsyncInitResult start() {
        host_.watch_devices([events = events_]() mutable {
            (void)events.try_send(ControlEvent{DevicesChanged{}});
        });
        std::vector<std::string> devices = list_capture_sources(host_);
        // Nothing listed: the sound server may not be up yet (the program
        // started with the session). The saved device not listed: the server
        // may still be adding devices (a USB or Bluetooth one comes late).
        // Either way keep looking, as for a lost device; what opens meanwhile
        // stands in for the saved one.
        awaiting_devices_ = devices.empty();
        if (state_.saved_device && !is_listed(devices, *state_.saved_device)) {
            awaited_ = state_.saved_device;
        }
        AsyncInitResult first = open(choose_start_label(devices, state_.saved_device));
        listed_ = devices;
        first.devices = std::move(devices);
        return first;
    }

    // Whether the devices are looked for again every kLostRetry.
    bool looking() const { return lost_ || awaiting_devices_ || awaited_; }

    // The result to send for an event, if any.
    std::optional<AsyncInitResult> handle(const ControlEvent& event) {
        if (auto* choice = std::get_if<DeviceChoice>(&event)) {
            // The operator's choice stands: nothing is waited for any more.
            awaiting_devices_ = false;
            awaited_.reset();
            return open(choice->label);
        }
        if (auto* failure = std::get_if<CaptureLost>(&event)) return lose(*failure);
        return refresh();
    }

    void stop() { host_.watch_devices({}); }

  private:
    AsyncInitResult result(std::string status) const {
        AsyncInitResult r;
        r.selected_device = label_;
        r.status = std::move(status);
        r.sample_rate = sample_rate_;
        r.channels = channels_;
        r.capture_lost = lost_;
        r.capture_running = stream_ != nullptr;
        r.awaited_device = awaited_;
        return r;
    }

    static bool is_listed(const std::vector<std::string>& devices, const std::string& label) {
        return std::find(devices.begin(), devices.end(), label) != devices.end();
    }

    // Stops the running stream and keeps its limiter settings for the next
    // one, so a re-opened or changed device goes on with the operator's
    // limiter rather than a default one.
    void close() {
        stream_.reset();
        if (context_) limiter_settings_.adopt_settings(context_->limiter);
        context_.reset();
    }

    // The old stream stops delivering before the new device is opened.
    AsyncInitResult open(const std::string& label) {
        close();
        label_ = label;
        const uint64_t id = ++stream_id_;
        ErrorCallback on_lost = [events = events_, id](const StreamError& error) mutable {
            (void)events.try_send(ControlEvent{CaptureLost{id, error.text}});
        };
        CaptureSetup setup =
            setup_audio_capture(host_, label, state_.levels_tx, state_.limiter_rx, state_.audio_tx,
                                std::move(on_lost), limiter_settings_);
        stream_ = std::move(setup.stream);
        context_ = std::move(setup.context);
        sample_rate_ = setup.sample_rate;
        channels_ = setup.channels;
        lost_ = false;
        return result(std::move(setup.status));
    }

    std::optional<AsyncInitResult> lose(const CaptureLost& failure) {
        if (failure.stream != stream_id_ || !stream_) return std::nullopt;
        close();
        lost_ = true;
        return result("⚠️ Entrada perdida: " + label_ + " (" + failure.error +
                      "). Esperando a que vuelva...");
    }

    // Devices came or went (or, while looking, it is time to look again):
    // the saved device is opened once it is listed, so is the lost one, and
    // a changed list is passed on without touching the status line.
    std::optional<AsyncInitResult> refresh() {
        std::vector<std::string> devices = list_capture_sources(host_);
        const bool changed = !devices.empty() && devices != listed_;
        if (changed) listed_ = devices;
        if (awaited_ && is_listed(devices, *awaited_)) {
            // The saved device came up: it replaces the one standing in.
            const std::string saved = *std::exchange(awaited_, std::nullopt);
            awaiting_devices_ = false;
            AsyncInitResult found = open(saved);
            found.devices = std::move(devices);
            return found;
        }
        if (awaiting_devices_ && !devices.empty()) {
            // The first devices appeared: open what start-up would have opened.
            awaiting_devices_ = false;
            AsyncInitResult first = open(choose_start_label(devices, state_.saved_device));
            first.devices = std::move(devices);
            return first;
        }
        if (lost_ && is_listed(devices, label_)) {
            AsyncInitResult reopened = open(label_);
            if (!stream_) {
                lost_ = true;  // listed but not openable yet: keep looking
                reopened = result({});
            }
            if (changed) reopened.devices = std::move(devices);
            if (changed || stream_) return reopened;
            return std::nullopt;
        }
        if (!changed) return std::nullopt;
        AsyncInitResult r = result({});
        r.devices = std::move(devices);
        return r;
    }

    AudioControlState& state_;
    AudioHost& host_;
    Sender<ControlEvent> events_;
    std::unique_ptr<CaptureStream> stream_;
    std::shared_ptr<const CaptureContext> context_;  // the running stream's
    NativeLimiter limiter_settings_;                 // the last stream's settings
    uint64_t stream_id_ = 0;
    std::string label_;
    uint32_t sample_rate_ = 44100;
    uint32_t channels_ = 2;
    bool lost_ = false;
    bool awaiting_devices_ = false;  // nothing was listed at start-up yet
    // The saved device, while it has not been listed since start-up and the
    // operator has chosen no other.
    std::optional<std::string> awaited_;
    std::vector<std::string> listed_;  // the list the interface has
};

// The next event; while looking for devices, a DevicesChanged after
// kLostRetry without one, so they are looked for again.
ControlEvent next_event(Receiver<ControlEvent>& events, bool looking) {
    ControlEvent event;
    if (!looking) {
        std::optional<ControlEvent> got = events.receive();
        return got ? std::move(*got) : ControlEvent{InterfaceGone{}};
    }
    const auto deadline = std::chrono::steady_clock::now() + kLostRetry;
    while (std::chrono::steady_clock::now() < deadline) {
        switch (events.try_receive(event)) {
            case ReceiveStatus::ok:
                return event;
            case ReceiveStatus::disconnected:
                return InterfaceGone{};
            case ReceiveStatus::empty:
                std::this_thread::sleep_for(kLostSlice);
        }
    }
    return DevicesChanged{};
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
    // The stream goes with the control object, whatever ends the loop.
    run_thread_body("audio-control", [&] {
        auto [events_tx, events_rx] = make_channel<ControlEvent>(kEventCapacity);
        // Detached like every thread here; it ends once the interface lets go.
        std::thread(forward_commands, std::move(state.hardware_rx), events_tx).detach();
        AudioControl control(state, host, std::move(events_tx));
        AsyncInitResult first;
        try {
            first = control.start();
        } catch (const std::exception& e) {
            first.selected_device = kNoDeviceLabel;
            first.status = e.what();
        }
        state.init_tx.send(first);  // a failed send (interface gone) is ignored

        for (;;) {
            ControlEvent event = next_event(events_rx, control.looking());
            if (std::holds_alternative<InterfaceGone>(event)) break;
            std::optional<AsyncInitResult> result;
            try {
                result = control.handle(event);
            } catch (const std::exception& e) {
                result = AsyncInitResult{};
                if (auto* choice = std::get_if<DeviceChoice>(&event)) {
                    result->selected_device = choice->label;
                }
                result->status = e.what();
            }
            if (result) state.init_tx.send(*result);
        }
        control.stop();
    });
}

void audio_control_loop(AudioControlState state) {
    run_thread_body("audio-control", [&] {
        auto host = make_default_audio_host();
        audio_control_loop_on_host(std::move(state), *host);
    });
}

}  // namespace kestrova
