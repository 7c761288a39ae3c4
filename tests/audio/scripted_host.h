// A scripted audio host: devices with fixed names, directions, formats and
// failures, and streams the test drives by hand. Records the order in which
// streams are built, started and destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_host.h"

namespace kestrova::test {

struct ScriptedStream;

struct ScriptedLog {
    // A failed build_input_stream() adds no entry, because no stream is constructed. A failed
    // start() does leave "start X".
    std::vector<std::string> events;  // "build X", "start X", "stop X"
    // Holds plain pointers without owning them: a stream adds itself when constructed and erases
    // itself when destroyed, so an entry lasts as long as its stream. Tests reach the callbacks of
    // a running stream through it.
    std::vector<ScriptedStream*> live;
};

struct ScriptedStream : CaptureStream {
    ScriptedStream(std::string n, std::shared_ptr<ScriptedLog> l, DataCallback d, ErrorCallback e,
                   std::optional<std::string> start_error)
        : name(std::move(n)),
          log(std::move(l)),
          on_data(std::move(d)),
          on_error(std::move(e)),
          start_error_(std::move(start_error)) {
        // Reads the member, since n has already been moved from.
        log->events.push_back("build " + name);
        log->live.push_back(this);
    }
    ~ScriptedStream() override {
        log->events.push_back("stop " + name);
        std::erase(log->live, this);
    }
    AudioStatus start() override {
        // Logged before the scripted failure is looked at, so a stream that refuses to start gives
        // "build X", "start X" and, once destroyed, "stop X".
        log->events.push_back("start " + name);
        if (start_error_) return AudioStatus::failure(*start_error_);
        return std::monostate{};
    }

    std::string name;
    // Shared ownership, because the destructor still writes here and the stream may outlive its
    // device and host.
    std::shared_ptr<ScriptedLog> log;
    DataCallback on_data;
    ErrorCallback on_error;

  private:
    std::optional<std::string> start_error_;
};

struct ScriptedDevice : AudioDevice {
    std::optional<std::string> device_name;  // nullopt: reading the name fails
    bool input = true;
    bool output = false;
    AudioResult<StreamFormat> input_format = StreamFormat{2, 48000, SampleType::f32};
    AudioResult<StreamFormat> output_format = StreamFormat{2, 48000, SampleType::f32};
    std::optional<std::string> build_error;
    std::optional<std::string> start_error;
    // A private log until the host puts its own in place; streams built before that keep writing
    // to the old one.
    std::shared_ptr<ScriptedLog> log = std::make_shared<ScriptedLog>();

    bool supports_input() const override { return input; }
    bool supports_output() const override { return output; }
    AudioResult<std::string> name() const override {
        if (!device_name) return AudioResult<std::string>::failure("no name");
        return *device_name;
    }
    AudioResult<StreamFormat> default_input_format() const override { return input_format; }
    AudioResult<StreamFormat> default_output_format() const override { return output_format; }
    AudioResult<std::unique_ptr<CaptureStream>> build_input_stream(
        const StreamFormat&, DataCallback on_data, ErrorCallback on_error) override {
        using Result = AudioResult<std::unique_ptr<CaptureStream>>;
        if (build_error) return Result::failure(*build_error);
        // An unreadable name does not prevent building: the stream is then logged as "build ?".
        // The start error is copied in, so building succeeds, start() fails, and later changes to
        // the device do not reach this stream.
        return Result(std::make_unique<ScriptedStream>(
            device_name.value_or("?"), log, std::move(on_data), std::move(on_error), start_error));
    }
};

// Convenience constructors.
inline std::shared_ptr<ScriptedDevice> mic(std::optional<std::string> name) {
    auto d = std::make_shared<ScriptedDevice>();
    d->device_name = std::move(name);
    d->output_format = AudioResult<StreamFormat>::failure("not an output");
    return d;
}
inline std::shared_ptr<ScriptedDevice> speaker(std::optional<std::string> name) {
    auto d = std::make_shared<ScriptedDevice>();
    d->device_name = std::move(name);
    // Only the direction flags change; input_format keeps its default, so default_input_format()
    // still succeeds on a speaker.
    d->input = false;
    d->output = true;
    return d;
}

struct ScriptedHost : AudioHost {
    std::vector<std::shared_ptr<ScriptedDevice>> list;
    std::shared_ptr<ScriptedDevice> default_input;
    // Tests may switch enumeration on and add devices while a control thread lists them.
    std::atomic<bool> enumeration_fails = false;
    std::mutex list_mutex;
    std::shared_ptr<ScriptedLog> log = std::make_shared<ScriptedLog>();

    // Shares the host's log with every device.
    void add(std::shared_ptr<ScriptedDevice> d) {
        // Set before the device enters the list, so a thread that finds it there cannot build a
        // stream on the private log.
        d->log = log;
        std::lock_guard lock(list_mutex);
        list.push_back(std::move(d));
    }

    std::string name() const override { return "PulseAudio"; }
    AudioResult<AudioDeviceList> devices() override {
        if (enumeration_fails) return AudioResult<AudioDeviceList>::failure("enumeration failed");
        std::lock_guard lock(list_mutex);
        // Copied under the lock, so add() on another thread cannot reallocate the vector midway;
        // devices added later are not in this result.
        return AudioDeviceList(list.begin(), list.end());
    }
    std::shared_ptr<AudioDevice> default_input_device() override {
        // The default device may have been assigned without add(), so it receives the shared log
        // here. With none assigned, the result is null.
        if (default_input) default_input->log = log;
        return default_input;
    }

    // The layer's word that devices came or went, as a test gives it.
    void watch_devices(std::function<void()> on_change) override {
        std::lock_guard lock(list_mutex);
        watcher = std::move(on_change);
    }
    void announce_change() {
        // The function is copied under the lock and called after its release. It may therefore
        // call devices() or watch_devices(), which take the same non-recursive mutex. A watcher
        // replaced in between can still get this one call.
        std::function<void()> call;
        {
            std::lock_guard lock(list_mutex);
            call = watcher;
        }
        if (call) call();
    }
    // Guarded by list_mutex; empty means nobody is watching.
    std::function<void()> watcher;
};

}  // namespace kestrova::test
