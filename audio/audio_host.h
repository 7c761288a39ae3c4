// The audio layer as the rest of the program sees it: a host with devices,
// each device with a name, directions and default formats, and input streams
// that deliver interleaved samples to a callback on the layer's own thread.
//
// Implementations: pulse_host.cpp (PulseAudio, on Linux), wasapi_host.cpp
// (WASAPI, on Windows) and a scripted host in the tests. Nothing above this
// seam sees a platform type.
//
// Threads: every AudioHost / AudioDevice call and a CaptureStream's
// construction, start and destruction happen on one thread at a time (the
// audio control thread). The data and error callbacks run on the layer's
// capture thread, one call at a time per stream, and only between a
// successful start() and the stream's destruction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrova {

// A value or the layer's readable error text.
template <class T>
class AudioResult {
  public:
    AudioResult(T value) : value_(std::move(value)) {}
    static AudioResult failure(std::string text) { return AudioResult(Failure{std::move(text)}); }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    const std::string& error() const { return error_; }

  private:
    struct Failure {
        std::string text;
    };
    explicit AudioResult(Failure f) : error_(std::move(f.text)) {}
    std::optional<T> value_;
    std::string error_;
};

using AudioStatus = AudioResult<std::monostate>;

enum class SampleType { f32, i16, other };

struct StreamFormat {
    uint32_t channels = 2;
    uint32_t sample_rate = 44100;
    SampleType sample_type = SampleType::f32;
};

// One delivered block: interleaved samples of the stream's sample type. The
// memory belongs to the layer and is valid only during the callback.
using InputBlock = std::variant<std::span<const float>, std::span<const int16_t>>;

struct StreamError {
    std::string text;
};

using DataCallback = std::function<void(const InputBlock&)>;
using ErrorCallback = std::function<void(const StreamError&)>;

class CaptureStream {
  public:
    virtual ~CaptureStream() = default;  // stops the stream; no callback runs after it returns
    virtual AudioStatus start() = 0;
};

class AudioDevice {
  public:
    virtual ~AudioDevice() = default;
    virtual bool supports_input() const = 0;
    virtual bool supports_output() const = 0;
    virtual AudioResult<std::string> name() const = 0;
    virtual AudioResult<StreamFormat> default_input_format() const = 0;
    virtual AudioResult<StreamFormat> default_output_format() const = 0;
    // On an output device the stream records what the device plays (loopback).
    // The error callback is called at most once per stream.
    virtual AudioResult<std::unique_ptr<CaptureStream>> build_input_stream(
        const StreamFormat& format, DataCallback on_data, ErrorCallback on_error) = 0;
};

using AudioDeviceList = std::vector<std::shared_ptr<AudioDevice>>;

class AudioHost {
  public:
    virtual ~AudioHost() = default;
    virtual std::string name() const = 0;
    virtual AudioResult<AudioDeviceList> devices() = 0;
    virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
};

// This platform's audio layer: "PulseAudio" or "WASAPI", the host name in
// capture labels and in the capture error line.
extern const std::string_view kAudioLayerName;

// The platform's host (PulseAudio on Linux, WASAPI on Windows).
std::unique_ptr<AudioHost> make_default_audio_host();

}  // namespace kestrova
