// Figures of one transmission feeding several servers and a recording, with
// real Icecast servers and the real ffmpeg (run by bench/outputs.sh):
//
//   outputs_bench [seconds=60] [frozen=30] [opus|mp3]
//
// 1. CPU seconds of this process and its encoder child for `seconds` on air,
//    48 kHz stereo Opus (or MP3) at 128 kbit/s, to one server, then to three
//    servers and a recording.
// 2. Three servers and a recording, the second server frozen (SIGSTOP) for
//    `frozen` seconds: how long until the second server's output saw it was
//    lost, the longest wait between received bytes of the listeners of the
//    other two servers, the longest wait between growths of the recording,
//    and the recording's decoded length against the time it was written.
//
// Exits non-zero when a listener or the recording stops for over 2 s. Not a
// test: it runs for minutes and its figures depend on the machine.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/socket.h"
#include "support/icecast_server.h"
#include "support/mount_listener.h"
#include "support/stream_helpers.h"
#include "support/temp_folder.h"
#include "support/worker_run.h"

namespace {

using namespace std::chrono_literals;
using namespace kestrova;
using Clock = std::chrono::steady_clock;

double seconds_of(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::uintmax_t folder_bytes(const std::filesystem::path& folder) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        total += entry.file_size(ec);
    }
    return total;
}

ExtraServer extra_server(const test::IcecastServer& server) {
    ExtraServer extra;
    extra.host = "127.0.0.1";
    extra.port = static_cast<uint16_t>(server.port());
    extra.password = test::IcecastServer::source_password;
    return extra;
}

AudioCodec bench_codec = AudioCodec::Opus;

StreamJob bench_job(test::WorkerRun& run, const test::IcecastServer& main_server) {
    StreamJob job = run.job("127.0.0.1", main_server.port_text());
    job.encoder_params = EncoderParams{};
    job.encoder_params.codec = bench_codec;
    job.encoder_params.sample_rate = 48000;
    job.encoder_params.channels = 2;
    return job;
}

void add_outputs(StreamJob& job, const test::IcecastServer& second,
                 const test::IcecastServer& third, const std::filesystem::path& folder) {
    job.station = StationConfig{};
    job.station->extra_servers = {extra_server(second), extra_server(third)};
    job.station->recording = RecordingConfig{true, folder.string()};
}

// CPU seconds of this process and of the encoder child over `seconds` on air.
double cpu_on_air(StreamJob job, test::WorkerRun& run, int seconds) {
    const double before = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
    run.start(std::move(job));
    if (!run.statuses->wait_for("Connected")) {
        std::fprintf(stderr, "not on air: %s\n", run.statuses->joined().c_str());
        std::exit(2);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    run.stop_and_wait(10s);  // the child is reaped: its time is counted
    return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - before;
}

int run_bench(int seconds, int frozen) {
    test::IcecastServer main_server, second, third;
    const auto folder = test::make_temp_folder("kestrova-outputs-bench");

    double one = 0;
    double all = 0;
    {
        test::WorkerRun run;
        test::ToneSource tone(run.audio.first, 440.0, 48000, 2);
        one = cpu_on_air(bench_job(run, main_server), run, seconds);
    }
    {
        test::WorkerRun run;
        test::ToneSource tone(run.audio.first, 440.0, 48000, 2);
        StreamJob job = bench_job(run, main_server);
        add_outputs(job, second, third, folder);
        all = cpu_on_air(std::move(job), run, seconds);
    }
    std::printf("cpu: one server %.2f s per %d s; three servers and a recording %.2f s\n", one,
                seconds, all);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);

    test::WorkerRun run;
    test::ToneSource tone(run.audio.first, 440.0, 48000, 2);
    StreamJob job = bench_job(run, main_server);
    add_outputs(job, second, third, folder);
    auto reports = make_channel<OutputReports>(64);
    job.output_reports = std::move(reports.first);
    run.start(std::move(job));
    if (!run.statuses->wait_for("Connected")) return 2;
    // When the second server's output first left the air, once frozen.
    std::atomic<bool> frozen_now{false};
    std::atomic<bool> reports_end{false};
    std::optional<Clock::time_point> lost_at;
    std::thread watch([&] {
        OutputReports got;
        while (!reports_end) {
            if (reports.second.try_receive(got) != ReceiveStatus::ok) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            if (frozen_now && !lost_at && !got.empty() &&
                got[0].state != OutputReport::State::on_air) {
                lost_at = Clock::now();
            }
        }
    });
    std::this_thread::sleep_for(3s);
    double recording_gap = 0;
    const auto recording_began = Clock::now() - 3s;
    {
        kestrova::test::MountListener first(main_server.port(), "/live");
        kestrova::test::MountListener last(third.port(), "/live");
        std::this_thread::sleep_for(2s);
        ::kill(second.pid(), SIGSTOP);
        const auto frozen_at = Clock::now();
        frozen_now = true;
        const auto thaw = frozen_at + std::chrono::seconds(frozen);
        std::uintmax_t size = folder_bytes(folder);
        auto grown = Clock::now();
        while (Clock::now() < thaw + 5s) {
            std::this_thread::sleep_for(20ms);
            const std::uintmax_t now_size = folder_bytes(folder);
            if (now_size != size) {
                size = now_size;
                recording_gap = std::max(recording_gap, seconds_of(Clock::now() - grown));
                grown = Clock::now();
            }
            if (Clock::now() >= thaw && second.pid() > 0) {
                ::kill(second.pid(), SIGCONT);
            }
        }
        reports_end = true;
        watch.join();
        if (lost_at) {
            std::printf("frozen server seen lost after %.1f s\n", seconds_of(*lost_at - frozen_at));
        } else {
            std::printf("frozen server not seen lost within %d s\n", frozen);
        }
        std::printf(
            "frozen server for %d s: longest gap, listener of server 1 %.3f s (%zu bytes),"
            " of server 3 %.3f s (%zu bytes); recording grew at most %.3f s apart\n",
            frozen, first.longest_gap(), first.size(), last.longest_gap(), last.size(),
            recording_gap);
        if (first.longest_gap() > 2 || last.longest_gap() > 2 || recording_gap > 2) {
            run.stop_and_wait(10s);
            return 1;
        }
    }
    run.stop_and_wait(10s);
    const double written = seconds_of(Clock::now() - recording_began);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string pcm = test::run_capture(
            "ffmpeg",
            {"-v", "error", "-i", entry.path().string(), "-ac", "1", "-f", "s16le", "pipe:1"}, 60s,
            std::size_t{1} << 28);
        std::printf("recording %s: %.2f s decoded, about %.2f s written\n",
                    entry.path().filename().c_str(), pcm.size() / 2 / 48000.0, written);
    }
    std::filesystem::remove_all(folder);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    if (argc > 3 && std::string(argv[3]) == "mp3") bench_codec = AudioCodec::Mp3;
    return run_bench(arg(1, 60), arg(2, 30));
}
