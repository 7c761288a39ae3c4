// Values that travel between threads: meter readings, detection results,
// device commands, transmission statuses, audio blocks and the stop flag.
// All are plain values; texts and lists move with the message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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

// Interleaved 32-bit float samples at the capture stream's rate and channel count.
using AudioBlock = std::vector<float>;

// Shared by the interface and one transmission's threads; once set it is never cleared.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag make_stop_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

}  // namespace kestrova
