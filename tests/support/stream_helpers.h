// Helpers shared by the stream tests: a tone source feeding the audio-block
// channel, a status recorder, a child run with a deadline, a stand-in encoder
// script, and a frequency estimate on decoded 16-bit PCM.
#pragma once

#include <pthread.h>
#include <signal.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/messages.h"
#include "config/config.h"
#include "platform/child_process.h"
#include "support/wait_until.h"

namespace kestrova::test {

using namespace std::chrono_literals;

// The fields of the interface's state that START and STOP use.
struct TransmissionOnlyState {
    bool is_streaming = false;
    StopFlag stop_flag = make_stop_flag();
    std::optional<Receiver<ConnectionStatus>> status_rx;
    ConnectionStatus connection_status = Disconnected{};
    ServerConfig server;
    EncoderSettings encoder;
    AudioCodec selected_codec = AudioCodec::Opus;
    std::optional<std::string> metadata_file_path;
    uint32_t device_sample_rate = 48000;
    uint32_t device_channels = 2;
    std::optional<Receiver<AudioBlock>> audio_rx;
};

// Sends blocks of a sine tone, 10 ms each, at the pace of real audio. One
// second is computed up front (whole-hertz tones repeat every second), so the
// source itself costs next to nothing.
class ToneSource {
  public:
    ToneSource(Sender<AudioBlock> tx, double frequency, uint32_t rate, uint32_t channels,
               float amplitude = 0.5f)
        : second_(static_cast<size_t>(rate) * channels) {
        for (size_t f = 0; f < rate; ++f) {
            float v = amplitude *
                      static_cast<float>(std::sin(2 * std::numbers::pi * frequency * f / rate));
            for (uint32_t c = 0; c < channels; ++c) second_[f * channels + c] = v;
        }
        thread_ = std::thread([this, tx, rate, channels]() mutable {
            ::pthread_setname_np(::pthread_self(), "test-tone");  // told apart in measurements
            const size_t block = rate / 100 * channels;
            size_t at = 0;
            auto next = std::chrono::steady_clock::now();
            while (!done_.load()) {
                AudioBlock b(second_.begin() + at, second_.begin() + at + block);
                at = (at + block) % second_.size();
                tx.try_send(b);  // dropped when full, like the capture callback
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~ToneSource() {
        done_ = true;
        thread_.join();
    }

  private:
    std::vector<float> second_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

inline std::string describe(const ConnectionStatus& s) {
    if (std::holds_alternative<Disconnected>(s)) return "Disconnected";
    if (std::holds_alternative<Connecting>(s)) return "Connecting";
    if (std::holds_alternative<Connected>(s)) return "Connected";
    return "Error: " + std::get<Error>(s).text;
}

// Collects statuses from a receiver as texts ("Connected", "Error: ...").
class StatusRecorder {
  public:
    explicit StatusRecorder(Receiver<ConnectionStatus> rx) : rx_(std::move(rx)) {}

    // Waits until a status whose description equals `want` arrives; true if
    // it did within `limit`.
    bool wait_for(const std::string& want, std::chrono::milliseconds limit = 15s) {
        return wait_until([&](const std::string& s) { return s == want; }, limit);
    }
    bool wait_until(const std::function<bool(const std::string&)>& match,
                    std::chrono::milliseconds limit) {
        bool matched = false;
        test::wait_until(
            [&] {
                ConnectionStatus s;
                for (ReceiveStatus r; (r = rx_.try_receive(s)) != ReceiveStatus::empty;) {
                    if (r == ReceiveStatus::disconnected) return true;
                    seen_.push_back(describe(s));
                    if (match(seen_.back())) {
                        matched = true;
                        return true;
                    }
                }
                return false;
            },
            limit, 5ms);
        return matched;
    }
    // Statuses after the current one until the worker ends (sender gone).
    bool wait_for_end(std::chrono::milliseconds limit) {
        return !wait_until([](const std::string&) { return false; }, limit) && ended();
    }
    bool ended() {
        ConnectionStatus s;
        return rx_.try_receive(s) == ReceiveStatus::disconnected;
    }
    const std::vector<std::string>& seen() const { return seen_; }
    std::string joined() const {
        std::string all;
        for (const auto& s : seen_) all += s + " | ";
        return all;
    }

  private:
    Receiver<ConnectionStatus> rx_;
    std::vector<std::string> seen_;
};

// What this process holds: threads, open descriptors and child processes
// (zombies included).
struct ProcessCounts {
    size_t threads = 0;
    size_t descriptors = 0;
    size_t children = 0;
    bool operator==(const ProcessCounts&) const = default;
};

inline size_t count_entries(const char* dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

inline ProcessCounts process_counts() {
    ProcessCounts c;
    c.threads = count_entries("/proc/self/task");
    c.descriptors = count_entries("/proc/self/fd");
    const std::string me = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == me) ++c.children;
    }
    return c;
}

inline std::string describe(const ProcessCounts& c) {
    return std::to_string(c.threads) + " threads, " + std::to_string(c.descriptors) +
           " descriptors, " + std::to_string(c.children) + " children";
}

// Runs a program and returns its standard output, killing it after `limit`.
inline std::string run_capture(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit, size_t max_bytes = 1 << 24) {
    auto started = ChildProcess::start(program, args);
    if (!std::holds_alternative<ChildProcess>(started)) return {};
    ChildProcess child = std::move(std::get<ChildProcess>(started));
    child.take_input().close();
    std::thread drain_errors([errors = child.take_errors()]() mutable {
        char b[4096];
        while (errors.read(b).status == ReadStatus::data) {
        }
    });
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<char> buffer(65536);
    while (out.size() < max_bytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        ReadResult got = child.read_output(buffer, left);
        if (got.status != ReadStatus::data) break;
        out.append(buffer.data(), got.bytes);
    }
    child.kill();
    drain_errors.join();
    return out;
}

#ifndef _WIN32
// A stand-in encoder: a shell script that ignores the arguments. "exec cat"
// passes the PCM through unchanged, so the server sees the samples themselves.
inline std::string script_encoder(const std::string& name, const std::string& body) {
    auto path = std::filesystem::temp_directory_path() /
                ("kestrova-" + name + "-" + std::to_string(::getpid()) + ".sh");
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}
#endif

// What a listener of `mount` on 127.0.0.1:`port` hears: the first `seconds`
// decoded by ffmpeg to mono 48 kHz s16le PCM.
inline std::string decode_mono(int port, const std::string& mount, const char* seconds) {
    return run_capture("ffmpeg",
                       {"-v", "error", "-i", "http://127.0.0.1:" + std::to_string(port) + mount,
                        "-t", seconds, "-ac", "1", "-ar", "48000", "-f", "s16le", "pipe:1"},
                       20s);
}

// Frequency of a tone in mono s16le PCM from its rising zero crossings (with
// a little hysteresis), skipping the first `skip` samples.
inline double tone_frequency(const std::string& pcm, uint32_t rate, size_t skip) {
    size_t count = pcm.size() / 2;
    if (count <= skip + rate / 10) return 0.0;
    auto sample = [&](size_t i) {
        return static_cast<int16_t>(static_cast<uint8_t>(pcm[2 * i]) |
                                    (static_cast<uint8_t>(pcm[2 * i + 1]) << 8));
    };
    const int hysteresis = 1000;
    bool below = sample(skip) < 0;
    size_t first = 0, last = 0, rises = 0;
    for (size_t i = skip; i < count; ++i) {
        int v = sample(i);
        if (below && v > hysteresis) {
            below = false;
            if (rises == 0) first = i;
            last = i;
            ++rises;
        } else if (!below && v < -hysteresis) {
            below = true;
        }
    }
    if (rises < 2) return 0.0;
    return static_cast<double>(rises - 1) * rate / static_cast<double>(last - first);
}

}  // namespace kestrova::test
