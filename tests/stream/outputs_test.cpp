// One transmission feeding several real servers and a recording: one encoder
// child for all of them, each output failing and coming back on its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/socket.h"
#include "stream/stream_worker.h"
#include "support/icecast_server.h"
#include "support/icecast_status.h"
#include "support/mount_listener.h"
#include "support/ogg_links.h"
#include "support/output_reports.h"
#include "support/process.h"
#include "support/stream_helpers.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"
#include "support/worker_run.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::grows;
using test::IcecastServer;
using test::report_is;
using test::ReportLog;
using test::ToneSource;

// The job's reports of its further outputs, kept for waiting on.
ReportLog report_log(StreamJob& job) {
    auto channel = make_channel<OutputReports>(64);
    job.output_reports = std::move(channel.first);
    return ReportLog(std::move(channel.second));
}

ExtraServer extra_server(const IcecastServer& server, std::string password = "quillfox907") {
    ExtraServer extra;
    extra.host = "127.0.0.1";
    extra.port = static_cast<uint16_t>(server.port());
    extra.password = std::move(password);
    return extra;
}

// Waits until the first `count` reports show their outputs on air.
bool all_on_air(ReportLog& reports, std::size_t count) {
    return reports.wait_for([count](const OutputReports& r) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!report_is(r, i, OutputReport::State::on_air)) return false;
        }
        return true;
    });
}

// How many files a recording made from now on should hold: one, or two when
// the clock passes the hour meanwhile (a new file begins on every hour).
class RecordingFiles {
  public:
    std::ptrdiff_t expected() const { return hour() == began_ ? 1 : 2; }

  private:
    using Hour = std::chrono::time_point<std::chrono::system_clock, std::chrono::hours>;
    static Hour hour() {
        return std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now());
    }
    Hour began_ = hour();
};

std::ptrdiff_t file_count(const std::filesystem::path& folder) {
    return std::distance(std::filesystem::directory_iterator(folder),
                         std::filesystem::directory_iterator());
}

TEST(Outputs, OneEncoderFeedsEveryServerAndTheRecordingAndEachFailsAlone) {
    IcecastServer main_server, second, third;
    const auto folder = test::make_temp_folder("kestrova-recording");
    const RecordingFiles files;
    const auto titles = folder.parent_path() / (folder.filename().string() + "-title.txt");
    std::ofstream(titles) << "Tema Uno\n";

    test::WorkerRun run;
    ToneSource tone(run.audio.first, 440.0, 48000, 2);
    const test::ProcessCounts before = test::process_counts();
    StreamJob job = run.job("127.0.0.1", main_server.port_text());
    job.metadata_file_path = titles.string();
    job.station = StationConfig{};
    job.station->extra_servers = {extra_server(second), extra_server(third)};
    job.station->recording = RecordingConfig{true, folder.string()};
    ReportLog reports = report_log(job);
    run.start(std::move(job));

    ASSERT_TRUE(run.statuses->wait_for("Connected")) << run.statuses->joined();
    ASSERT_TRUE(all_on_air(reports, 3)) << reports.describe_last();
    // One encoder child, whatever the number of outputs.
    EXPECT_EQ(test::process_counts().children, before.children + 1);

    std::vector<std::unique_ptr<test::MountListener>> listeners;
    for (const IcecastServer* server : {&main_server, &second, &third}) {
        listeners.push_back(std::make_unique<test::MountListener>(server->port(), "/live"));
    }
    for (const auto& l : listeners) {
        EXPECT_TRUE(grows([&] { return l->size(); }, 8000, 10s));
    }
    // Each Icecast server takes the title through its own admin request.
    for (const IcecastServer* server : {&main_server, &second, &third}) {
        EXPECT_TRUE(test::wait_until(
            [&] { return server->get("/status-json.xsl").find("Tema Uno") != std::string::npos; },
            10s, 100ms))
            << server->port();
    }

    // A frozen server holds up neither the other servers nor the recording.
    ASSERT_EQ(::kill(second.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(grows([&] { return listeners[0]->size(); }, 16000));
    EXPECT_TRUE(grows([&] { return listeners[2]->size(); }, 16000));
    EXPECT_TRUE(grows([&] { return test::folder_bytes(folder); }, 16000));

    // Gone for good and back: only its own output reconnects, counting its
    // own attempts; the main server never saw a failure.
    second.kill_server();
    ASSERT_TRUE(reports.wait_for([](const OutputReports& r) {
        return report_is(r, 0, OutputReport::State::failed, "Reconectando en 5s... (intento #2)");
    })) << reports.describe_last();
    second.start();
    ASSERT_TRUE(reports.wait_for([](const OutputReports& r) {
        return report_is(r, 0, OutputReport::State::on_air) && r[0].attempt >= 2;
    })) << reports.describe_last();
    test::MountListener back(second.port(), "/live");
    EXPECT_TRUE(grows([&] { return back.size(); }, 8000, 10s));
    EXPECT_FALSE(run.statuses->wait_until(
        [](const std::string& seen) { return seen.rfind("Error", 0) == 0; }, 0ms))
        << run.statuses->joined();

    back.finish();
    for (auto& l : listeners) l->finish();
    EXPECT_TRUE(run.stop_and_wait(10s));
    EXPECT_TRUE(test::wait_until(
        [&] {
            const test::ProcessCounts now = test::process_counts();
            return now.threads == before.threads && now.children == before.children;
        },
        5s, 20ms))
        << test::describe(test::process_counts()) << " vs " << test::describe(before);

    // The recording is one file (two across the hour) that decodes from
    // start to end.
    EXPECT_EQ(file_count(folder), files.expected());
    std::size_t decoded = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        decoded += test::run_capture("ffmpeg",
                                     {"-v", "error", "-i", entry.path().string(), "-ac", "1", "-f",
                                      "s16le", "pipe:1"},
                                     20s)
                       .size();
    }
    EXPECT_GT(decoded, 48000u * 2 * 5);
    std::filesystem::remove_all(folder);
    std::filesystem::remove(titles);
}

TEST(Outputs, AServerThatRefusesFailsOnlyItsOwnOutput) {
    IcecastServer main_server, second;
    test::WorkerRun run;
    ToneSource tone(run.audio.first, 440.0, 48000, 2);
    StreamJob job = run.job("127.0.0.1", main_server.port_text());
    job.station = StationConfig{};
    ExtraServer tls = extra_server(second);
    tls.link.tls = true;
    job.station->extra_servers = {extra_server(second, "wrong"), tls};
    ReportLog reports = report_log(job);
    run.start(std::move(job));

    ASSERT_TRUE(run.statuses->wait_for("Connected")) << run.statuses->joined();
    // Each output goes its own way, at its own pace: every report is seen
    // once, so what each showed is gathered until all of it has been.
    bool refused = false, not_tls = false, retrying = false;
    EXPECT_TRUE(reports.wait_for([&](const OutputReports& r) {
        refused = refused || report_is(r, 0, OutputReport::State::failed,
                                       "Credenciales incorrectas (401 Unauthorized)");
        not_tls = not_tls || report_is(r, 1, OutputReport::State::failed,
                                       "El servidor no habla TLS en ese puerto");
        retrying = retrying || report_is(r, 0, OutputReport::State::failed,
                                         "Reconectando en 5s... (intento #2)");
        return refused && not_tls && retrying;
    })) << reports.describe_last()
        << refused << not_tls << retrying;
    EXPECT_FALSE(run.statuses->wait_until(
        [](const std::string& seen) { return seen.rfind("Error", 0) == 0; }, 0ms))
        << run.statuses->joined();
    EXPECT_TRUE(run.stop_and_wait(10s));
}

TEST(Outputs, TheRecordingGoesOnWhileEveryServerIsDown) {
    // Nothing listens on either server's port yet.
    const int main_port = test::free_tcp_port();
    ExtraServer second;
    second.host = "127.0.0.1";
    second.port = static_cast<uint16_t>(test::free_tcp_port());
    const auto folder = test::make_temp_folder("kestrova-recording");
    const RecordingFiles files;
    test::WorkerRun run;
    ToneSource tone(run.audio.first, 440.0, 48000, 2);
    StreamJob job = run.job("127.0.0.1", std::to_string(main_port));
    job.station = StationConfig{};
    job.station->extra_servers = {second};
    job.station->recording = RecordingConfig{true, folder.string()};
    ReportLog reports = report_log(job);
    run.start(std::move(job));

    EXPECT_TRUE(run.statuses->wait_for("Error: Reconectando en 5s... (intento #2)", 15s))
        << run.statuses->joined();
    EXPECT_TRUE(reports.wait_for([](const OutputReports& r) {
        return report_is(r, 0, OutputReport::State::failed) &&
               report_is(r, 1, OutputReport::State::on_air);
    })) << reports.describe_last();
    EXPECT_TRUE(grows([&] { return test::folder_bytes(folder); }, 32000, 10s));

    // The main server comes up: it goes on air at its next attempt, and the
    // recording is still the one file it began at the start.
    IcecastServer main_server(main_port);
    EXPECT_TRUE(run.statuses->wait_for("Connected", 15s)) << run.statuses->joined();
    EXPECT_TRUE(grows([&] { return test::folder_bytes(folder); }, 16000, 10s));
    EXPECT_TRUE(run.stop_and_wait(10s));
    EXPECT_EQ(file_count(folder), files.expected());
    std::filesystem::remove_all(folder);
}

// A Shoutcast v1 server beside the main one: the real Icecast takes it on
// its Shoutcast port (the one after its own) and streams it on its mount.
TEST(Outputs, AShoutcastV1ServerBesideTheMainOnePlaysAndTakesEachTitle) {
    IcecastServer main_server, shoutcast(0, "/sc");
    const auto titles = shoutcast.dir() / "title.txt";
    std::ofstream(titles) << "Canción Ñandú\n";

    test::WorkerRun run;
    ToneSource tone(run.audio.first, 1000.0, 48000, 2);
    StreamJob job = run.job("127.0.0.1", main_server.port_text());
    job.metadata_file_path = titles.string();
    job.station = StationConfig{};
    ExtraServer v1 = extra_server(shoutcast);
    v1.link.protocol = ServerProtocol::shoutcast_v1;
    v1.mount = "/ignored";  // the server names the mount
    job.station->extra_servers = {v1};
    ReportLog reports = report_log(job);
    run.start(std::move(job));

    ASSERT_TRUE(run.statuses->wait_for("Connected")) << run.statuses->joined();
    ASSERT_TRUE(all_on_air(reports, 1)) << reports.describe_last();
    for (const auto& [server, mount] : {std::pair{&main_server, "/live"}, {&shoutcast, "/sc"}}) {
        const std::string pcm = test::decode_mono(server->port(), mount, "1.5");
        EXPECT_NEAR(test::tone_frequency(pcm, 48000, 9600), 1000.0, 10.0) << mount;
    }
    // The title that was there at the start, then a change while on air:
    // the main server takes each as UTF-8, the Shoutcast one in Latin-1, and
    // both list the same text.
    auto both_show = [&](const std::string& title) {
        return test::wait_until(
            [&] {
                return test::listed_title(main_server, "/live") == title &&
                       test::listed_title(shoutcast, "/sc") == title;
            },
            10s, 100ms);
    };
    EXPECT_TRUE(both_show("Canción Ñandú"))
        << test::listed_source(main_server, "/live").dump() << "\n"
        << test::listed_source(shoutcast, "/sc").dump();
    std::ofstream(titles) << "Señal «dos» ¿año?\n";
    EXPECT_TRUE(both_show("Señal «dos» ¿año?"))
        << test::listed_source(main_server, "/live").dump() << "\n"
        << test::listed_source(shoutcast, "/sc").dump();
    EXPECT_TRUE(run.stop_and_wait(10s));
}

// The files of a recording folder, in the order they were begun, as one.
std::string recorded(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& file : files) all += test::read_file(file.string());
    return all;
}

// Ogg data decoded by ffmpeg to mono 48 kHz s16le, read from `file` once written there.
std::string decode_ogg(const std::string& ogg, const std::filesystem::path& file) {
    std::ofstream(file, std::ios::binary) << ogg;
    return test::run_capture(
        "ffmpeg",
        {"-v", "error", "-i", file.string(), "-ac", "1", "-ar", "48000", "-f", "s16le", "pipe:1"},
        20s);
}

// With titles in the Ogg stream, a title change is one new chained stream
// that every output carries: each server's listeners and the recording.
TEST(Outputs, TitlesInTheOggStreamReachEveryServerAndTheRecording) {
    IcecastServer main_server, second;
    const auto folder = test::make_temp_folder("kestrova-recording");
    const auto work = test::make_temp_folder("kestrova-ogg-outputs");
    // A title from the start: the first stream opens with it.
    const auto titles = work / "title.txt";
    std::ofstream(titles) << "Primera\n";
    const std::string title = "Segunda «canción» = sí";

    test::WorkerRun run;
    ToneSource tone(run.audio.first, 440.0, 48000, 2);
    StreamJob job = run.job("127.0.0.1", main_server.port_text());
    job.encoder_params.codec = AudioCodec::Opus;
    job.metadata_file_path = titles.string();
    job.station = StationConfig{};
    ASSERT_TRUE(job.station->titles_in_ogg_stream);
    job.station->extra_servers = {extra_server(second)};
    job.station->recording = RecordingConfig{true, folder.string()};
    ReportLog reports = report_log(job);
    run.start(std::move(job));

    ASSERT_TRUE(run.statuses->wait_for("Connected")) << run.statuses->joined();
    ASSERT_TRUE(all_on_air(reports, 2)) << reports.describe_last();
    // Each server lists the mount once the stream's data flows.
    std::vector<std::unique_ptr<test::MountListener>> listeners;
    for (const IcecastServer* server : {&main_server, &second}) {
        ASSERT_TRUE(test::wait_until(
            [&] { return test::listed_source(*server, "/live").is_object(); }, 10s, 50ms));
        listeners.push_back(std::make_unique<test::MountListener>(server->port(), "/live"));
    }
    // Each listener has a second or so of the stream `n` (counted from 1).
    auto every_listener_heard = [&](std::size_t n) {
        return test::wait_until(
            [&] {
                for (const auto& l : listeners) {
                    std::vector<test::Link> links = test::split_links(l->bytes());
                    if (links.size() < n || links[n - 1].pages.size() < 16000) return false;
                }
                return true;
            },
            20s, 100ms);
    };
    ASSERT_TRUE(every_listener_heard(1));
    std::ofstream(titles) << title << "\n";
    EXPECT_TRUE(every_listener_heard(2));
    std::vector<std::string> heard;
    for (auto& l : listeners) heard.push_back(l->finish());
    EXPECT_TRUE(run.stop_and_wait(10s));

    // Every output has the same two chained streams, each opening with its
    // header pages and carrying its title in its comments.
    std::vector<std::pair<std::string, std::string>> outputs = {
        {"main server", heard[0]}, {"second server", heard[1]}, {"recording", recorded(folder)}};
    std::optional<std::uint32_t> second_serial;
    for (const auto& [name, data] : outputs) {
        SCOPED_TRACE(name);
        const std::vector<test::Link> links = test::split_links(data);
        ASSERT_EQ(links.size(), 2u) << data.size() << " bytes";
        for (const test::Link& link : links) EXPECT_TRUE(test::begins_with_headers(link));
        EXPECT_EQ(test::title_of(links[0]), "Primera");
        EXPECT_EQ(test::title_of(links[1]), title);
        if (!second_serial) second_serial = links[1].serial;
        EXPECT_EQ(links[1].serial, *second_serial);
    }

    // The recording decodes from start to end, through the change: as much
    // audio as its two streams decoded one by one (20 ms apart at most).
    const std::string& recording = outputs[2].second;
    const std::vector<test::Link> links = test::split_links(recording);
    ASSERT_EQ(links.size(), 2u);
    const std::size_t whole = decode_ogg(recording, work / "whole.opus").size() / 2;
    const std::size_t first = decode_ogg(links[0].pages, work / "first.opus").size() / 2;
    const std::size_t then = decode_ogg(links[1].pages, work / "second.opus").size() / 2;
    EXPECT_GT(first, 48000u / 2);
    EXPECT_GT(then, 48000u / 2);
    EXPECT_NEAR(static_cast<double>(whole), static_cast<double>(first + then), 960.0);
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(work);
}

}  // namespace
}  // namespace kestrova
