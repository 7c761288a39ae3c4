// Soak and CPU figures of a transmission against a real Icecast server and
// the real ffmpeg, through the START and STOP actions of the interface.
//
//   stream_soak soak [cycles=1000] [kills=100]
//       START/STOP cycles (each waits for "on air", and for the threads and
//       child of the stopped transmission to end), then server kills while
//       on air: after each kill the server is started again as soon as the
//       worker reports its reconnection wait, and the time from the server's
//       return to "on air" is measured (must stay within 6 s). Threads,
//       descriptors and children must come back to their starting counts.
//   stream_soak frozen [rounds=2]
//       Seconds from a server that stops reading (its process stopped with
//       SIGSTOP while on air) to the reconnection wait, per codec and
//       bitrate; the server's own receive buffer is left as the system
//       gives it.
//   stream_soak cpu [seconds=60]
//       CPU seconds per minute, on air, of the streaming worker and the PCM
//       feeder, by thread name from /proc/self/task.
//
// Exits non-zero when a figure is out of bounds. Not a test: it runs for
// minutes and its figures depend on the machine.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "app/transmission.h"
#include "support/icecast_server.h"
#include "support/stream_helpers.h"

namespace {

using namespace std::chrono_literals;
using kestrova::test::IcecastServer;
using kestrova::test::ProcessCounts;
using TestApp = kestrova::test::TransmissionOnlyState;
using kestrova::test::ToneSource;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Takes statuses from the app's receiver as the interface would, until one
// matches or `limit` passes.
template <class Match>
bool wait_status(TestApp& app, Match match, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        kestrova::ConnectionStatus s;
        if (app.status_rx && app.status_rx->try_receive(s) == kestrova::ReceiveStatus::ok) {
            app.connection_status = s;
            if (match(s)) return true;
            continue;
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

bool on_air(const kestrova::ConnectionStatus& s) {
    return std::holds_alternative<kestrova::Connected>(s);
}

bool reconnect_wait(const kestrova::ConnectionStatus& s) {
    auto* e = std::get_if<kestrova::Error>(&s);
    return e && e->text.starts_with("Reconectando en 5s");
}

bool counts_return_to(const ProcessCounts& start, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (kestrova::test::process_counts() == start) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// User plus system CPU seconds of this process's threads named `name`.
double cpu_seconds_of(const std::string& name) {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name) continue;
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        total += static_cast<double>(utime + stime) / static_cast<double>(ticks);
    }
    return total;
}

struct Station {
    IcecastServer server;
    std::pair<kestrova::Sender<kestrova::AudioBlock>, kestrova::Receiver<kestrova::AudioBlock>>
        audio = kestrova::make_channel<kestrova::AudioBlock>(200);
    ToneSource tone{audio.first, 440.0, 48000, 2};
    TestApp app;

    Station() {
        app.server.ip = "127.0.0.1";
        app.server.port = server.port_text();
        app.server.username = "source";
        app.server.password = "quillfox907";
        app.server.mountpoint = "/live";
        app.selected_codec = kestrova::AudioCodec::Mp3;
        app.audio_rx = audio.second;
    }
};

int soak(int cycles, int kills) {
    Station st;
    std::this_thread::sleep_for(200ms);
    const ProcessCounts start = kestrova::test::process_counts();
    std::printf("start: %s\n", kestrova::test::describe(start).c_str());
    int failures = 0;

    const auto cycles_began = Clock::now();
    for (int i = 0; i < cycles; ++i) {
        kestrova::start_transmission(st.app);
        if (!wait_status(st.app, on_air, 10s)) {
            std::printf("cycle %d: not on air within 10 s\n", i);
            ++failures;
        }
        kestrova::stop_transmission(st.app);
        // The next START waits for this transmission's threads and child to
        // be gone, as the server would still hold the mount otherwise.
        if (!counts_return_to(start, 5s)) {
            std::printf("cycle %d: still %s 5 s after STOP\n", i,
                        kestrova::test::describe(kestrova::test::process_counts()).c_str());
            ++failures;
        }
    }
    const bool cycles_clean = counts_return_to(start, 15s);
    std::printf("%d START/STOP cycles in %.1f s; counts afterwards: %s (%s)\n", cycles,
                seconds_since(cycles_began),
                kestrova::test::describe(kestrova::test::process_counts()).c_str(),
                cycles_clean ? "as at start" : "DIFFERENT");
    failures += cycles_clean ? 0 : 1;

    kestrova::start_transmission(st.app);
    if (!wait_status(st.app, on_air, 10s)) ++failures;
    double worst = 0, sum = 0;
    int back = 0, slow_starts = 0;
    for (int k = 0; k < kills; ++k) {
        st.server.kill_server();
        if (!wait_status(st.app, reconnect_wait, 30s)) {
            std::printf("kill %d: no reconnection wait within 30 s\n", k);
            ++failures;
        }
        // A loaded machine can make the server slow to come up: that is the
        // server's start, not the program's, and is counted apart.
        int starts = 0;
        for (;; ++starts) {
            try {
                st.server.start();
                break;
            } catch (const std::exception& e) {
                std::printf("kill %d: %s; starting it again\n", k, e.what());
                st.server.kill_server();
            }
        }
        slow_starts += starts;
        const auto returned = Clock::now();
        if (!wait_status(st.app, on_air, 15s)) {
            std::printf("kill %d: not back on air within 15 s\n", k);
            ++failures;
            continue;
        }
        const double t = seconds_since(returned);
        worst = std::max(worst, t);
        sum += t;
        ++back;
        if (t > 6.0) ++failures;
    }
    kestrova::stop_transmission(st.app);
    const bool kills_clean = counts_return_to(start, 15s);
    std::printf(
        "%d server kills on air (%d server starts redone): back on air %d times, after the "
        "server's return %.2f s on average, %.2f s at worst; counts afterwards: %s (%s)\n",
        kills, slow_starts, back, back ? sum / back : 0.0, worst,
        kestrova::test::describe(kestrova::test::process_counts()).c_str(),
        kills_clean ? "as at start" : "DIFFERENT");
    failures += kills_clean ? 0 : 1;
    std::printf("%s\n", failures == 0 ? "soak passed" : "soak FAILED");
    return failures == 0 ? 0 : 1;
}

int frozen(int rounds) {
    struct Stream {
        kestrova::AudioCodec codec;
        std::uint32_t bitrate;
        const char* name;
    };
    const Stream streams[] = {{kestrova::AudioCodec::Mp3, 128, "MP3 128"},
                              {kestrova::AudioCodec::Aac, 128, "AAC 128"},
                              {kestrova::AudioCodec::Opus, 32, "Opus 32"},
                              {kestrova::AudioCodec::Mp3, 32, "MP3 32"}};
    int failures = 0;
    for (const Stream& stream : streams) {
        for (int round = 0; round < rounds; ++round) {
            Station st;
            st.app.selected_codec = stream.codec;
            st.app.encoder.bitrate = stream.bitrate;
            kestrova::start_transmission(st.app);
            if (!wait_status(st.app, on_air, 10s)) {
                std::printf("%s: not on air\n", stream.name);
                ++failures;
                continue;
            }
            std::this_thread::sleep_for(5s);
            ::kill(st.server.pid(), SIGSTOP);
            const auto frozen_at = Clock::now();
            const bool seen = wait_status(st.app, reconnect_wait, 120s);
            const double t = seconds_since(frozen_at);
            ::kill(st.server.pid(), SIGCONT);
            if (seen) {
                std::printf("%s: reconnection wait %.1f s after the server stopped reading\n",
                            stream.name, t);
            } else {
                std::printf("%s: no reconnection wait within 120 s\n", stream.name);
                ++failures;
            }
            kestrova::stop_transmission(st.app);
        }
    }
    return failures == 0 ? 0 : 1;
}

int cpu(int seconds) {
    Station st;
    kestrova::start_transmission(st.app);
    if (!wait_status(st.app, on_air, 10s)) return 1;
    std::this_thread::sleep_for(2s);  // past the start-up
    const char* names[] = {"stream-worker", "pcm-feeder"};
    double before[2];
    for (int i = 0; i < 2; ++i) before[i] = cpu_seconds_of(names[i]);
    const auto began = Clock::now();
    wait_status(
        st.app, [](const kestrova::ConnectionStatus&) { return false; },
        std::chrono::seconds(seconds));
    const double minutes = seconds_since(began) / 60.0;
    double total = 0;
    for (int i = 0; i < 2; ++i) {
        const double per_minute = (cpu_seconds_of(names[i]) - before[i]) / minutes;
        total += per_minute;
        std::printf("on air %d s: %s %.3f CPU s/min\n", seconds, names[i], per_minute);
    }
    std::printf("on air %d s: together %.3f CPU s/min\n", seconds, total);
    kestrova::stop_transmission(st.app);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "soak";
    auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    try {
        if (mode == "cpu") return cpu(arg(2, 60));
        if (mode == "frozen") return frozen(arg(2, 2));
        return soak(arg(2, 1000), arg(3, 100));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stream_soak: %s\n", e.what());
        return 1;
    }
}
