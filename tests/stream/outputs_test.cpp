// One transmission feeding several real servers and a recording: one encoder
// child for all of them, each output failing and coming back on its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "stream/stream_worker.h"
#include "support/icecast_server.h"
#include "support/mount_listener.h"
#include "support/output_reports.h"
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

ExtraServer extra_server(const IcecastServer& server, std::string password = "quillfox907") {
    ExtraServer extra;
    extra.host = "127.0.0.1";
    extra.port = static_cast<uint16_t>(server.port());
    extra.password = std::move(password);
    return extra;
}

TEST(Outputs, OneEncoderFeedsEveryServerAndTheRecordingAndEachFailsAlone) {
    IcecastServer main_server, second, third;
    const auto folder = test::make_temp_folder("kestrova-recording");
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
    auto reports_channel = make_channel<OutputReports>(64);
    job.output_reports = std::move(reports_channel.first);
    ReportLog reports(std::move(reports_channel.second));
    run.start(std::move(job));

    ASSERT_TRUE(run.statuses->wait_for("Connected")) << run.statuses->joined();
    ASSERT_TRUE(reports.wait_for([](const OutputReports& r) {
        return report_is(r, 0, OutputReport::State::on_air) &&
               report_is(r, 1, OutputReport::State::on_air) &&
               report_is(r, 2, OutputReport::State::on_air);
    })) << reports.describe_last();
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

    // The recording is one file that decodes from start to end.
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    ASSERT_EQ(files.size(), 1u);
    const std::string pcm = test::run_capture(
        "ffmpeg", {"-v", "error", "-i", files[0].string(), "-ac", "1", "-f", "s16le", "pipe:1"},
        20s);
    EXPECT_GT(pcm.size(), 48000u * 2 * 5);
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
    auto reports_channel = make_channel<OutputReports>(64);
    job.output_reports = std::move(reports_channel.first);
    ReportLog reports(std::move(reports_channel.second));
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

}  // namespace
}  // namespace kestrova
