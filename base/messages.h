// Values that travel between threads: meter readings, detection results,
// device commands, transmission statuses, audio blocks and the stop flag.
// All are plain values; texts and lists move with the message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrova {

// One meter reading per captured block, in dBFS floored at -60.
struct AudioLevels {
    float output_avg_db = -60.0f;
    float input_left_db = -60.0f;
    float input_right_db = -60.0f;
    float output_left_db = -60.0f;
    float output_right_db = -60.0f;
    bool silent = false;
};

// The audio control thread's report after opening (or failing to open) a
// source, losing it, or finding the device list changed. An empty status
// leaves the status line as it is; an empty device list leaves the list.
struct AsyncInitResult {
    std::vector<std::string> devices;
    std::string selected_device;
    std::string status;
    uint32_t sample_rate = 44100;
    uint32_t channels = 2;
    // The open stream failed after it started (device unplugged, sound
    // server gone) and has not come back yet.
    bool capture_lost = false;
    // A capture stream is open and delivering: the input is ready to go on air.
    bool capture_running = false;
    // The saved device, while it is not listed (the sound server still
    // bringing devices up): `selected_device` only stands in for it, and it
    // is opened once it appears, unless the operator chooses another first.
    std::optional<std::string> awaited_device = std::nullopt;
};

struct SelectDevice {
    std::string label;
};
using HardwareCommand = std::variant<SelectDevice>;

using MonotonicClock = std::chrono::steady_clock;

struct Disconnected {};
struct Connecting {};
struct Connected {
    MonotonicClock::time_point since;
};
struct Error {
    std::string text;
};
using ConnectionStatus = std::variant<Disconnected, Connecting, Connected, Error>;

// How one output of a transmission with several stands: the servers fed
// besides the main one, and the recording. The main server's own status is
// the ConnectionStatus above.
struct OutputReport {
    enum class State { connecting, on_air, failed };
    std::string name;  // "Servidor 2".."Servidor 5", "Grabación"
    bool is_server = true;
    State state = State::connecting;
    std::string reason;                  // the status text: why it failed, the file being written
    MonotonicClock::time_point since{};  // on air (or recording) since
    std::uint64_t bytes_sent = 0;        // this transmission, all connections
    std::uint32_t attempt = 1;           // the connection attempt, from 1

    bool operator==(const OutputReport&) const = default;
};
// Every output but the main server, in a fixed order: servers 2..5, then the
// recording. Sent whole on each change; the newest replaces older ones.
using OutputReports = std::vector<OutputReport>;

// Interleaved 32-bit float samples at the capture stream's rate and channel count.
using AudioBlock = std::vector<float>;

// Shared by the interface and one transmission's threads; once set it is never cleared.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag make_stop_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

}  // namespace kestrova
