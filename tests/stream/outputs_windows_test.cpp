// One transmission of the Windows build under Wine feeding several outputs
// with the real ffmpeg.exe: the main server, a further server speaking PUT
// over TLS (both mounts of the real Icecast on the Linux host) and a
// recording. The recording is left in outputs_windows/Grabación José/ with
// the stream the Linux ffprobe must find in it (in a .expect file beside
// it); encoded_windows_probe.sh reads it back after this test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "stream/stream_worker.h"
#include "support/build_paths.h"
#include "support/mount_listener.h"
#include "support/output_reports.h"
#include "support/stream_helpers.h"
#include "support/wait_until.h"
#include "support/windows_icecast.h"
#include "support/windows_processes.h"
#include "support/worker_run.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::grows;
using test::report_is;

// The fan-out's threads: one for each output, the main server's included.
int output_threads() {
    return test::thread_counts(L"kestrova-output").named;
}

int encoder_children() {
    return test::child_processes(L"ffmpeg.exe");
}

TEST(OutputsWindows, OneEncoderFeedsBothServersAndTheRecording) {
    const test::SharedIcecast server = test::shared_icecast(test::windows_icecast_folder);
    const std::string main_mount = "/outputs-windows-main";
    const std::string tls_mount = "/outputs-windows-tls";
    // The operator's folders may hold any letter: the recording and the
    // certificate each live in a folder whose name is not ASCII, given to the
    // job as the UTF-8 text the settings hold.
    const std::filesystem::path outputs = std::filesystem::absolute("outputs_windows");
    const std::filesystem::path folder = outputs / std::filesystem::path(u8"Grabación José");
    const std::filesystem::path certificate =
        outputs / std::filesystem::path(u8"Certificados Łódź") / "certificate.pem";
    std::filesystem::remove_all(outputs);
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(certificate.parent_path());
    std::filesystem::copy_file(server.certificate, certificate);

    test::WorkerRun run;
    test::ToneSource tone(run.audio.first, 440.0, 48000, 2);
    ASSERT_EQ(encoder_children(), 0);
    StreamJob job = run.job("127.0.0.1", server.port_text());
    job.mountpoint = main_mount;
    job.encoder_params.codec = AudioCodec::Opus;
    job.encoder_params.bitrate = 64;
    job.ffmpeg_program = test::windows_ffmpeg;
    job.station = StationConfig{};
    ExtraServer over_tls;
    over_tls.host = "localhost";
    over_tls.port = server.tls_port;
    over_tls.mount = tls_mount;
    over_tls.password = "quillfox907";
    over_tls.link.protocol = ServerProtocol::icecast_put;
    over_tls.link.tls = true;
    over_tls.link.tls_certificate_file = path_to_utf8(certificate);
    job.station->extra_servers = {over_tls};
    job.station->recording = RecordingConfig{true, path_to_utf8(folder)};
    auto reports_channel = make_channel<OutputReports>(64);
    job.output_reports = std::move(reports_channel.first);
    test::ReportLog reports(std::move(reports_channel.second));
    run.start(std::move(job));

    ASSERT_TRUE(run.statuses->wait_for("Connected", 30s)) << run.statuses->joined();
    ASSERT_TRUE(reports.wait_for(
        [](const OutputReports& r) {
            return report_is(r, 0, OutputReport::State::on_air) &&
                   report_is(r, 1, OutputReport::State::on_air);
        },
        30s))
        << reports.describe_last();
    // Both mounts are on the server and carry the stream.
    EXPECT_TRUE(test::wait_until(
        [&] {
            const std::string status = server.status();
            return status.find(main_mount) != std::string::npos &&
                   status.find(tls_mount) != std::string::npos;
        },
        10s, 100ms))
        << server.status();
    std::vector<std::unique_ptr<test::MountListener>> listeners;
    for (const std::string& mount : {main_mount, tls_mount}) {
        listeners.push_back(std::make_unique<test::MountListener>(server.port, mount));
    }
    for (const auto& l : listeners) {
        EXPECT_TRUE(grows([&] { return l->size(); }, 8000, 15s));
    }
    EXPECT_TRUE(grows([&] { return test::folder_bytes(folder); }, 8000, 15s));
    // With everything flowing: one encoder child, and a thread for each output.
    EXPECT_EQ(encoder_children(), 1);
    EXPECT_EQ(output_threads(), 3);
    for (auto& l : listeners) l->finish();

    EXPECT_TRUE(run.stop_and_wait(10s)) << run.statuses->joined();
    EXPECT_TRUE(test::wait_until([&] { return output_threads() == 0 && encoder_children() == 0; },
                                 10s, 50ms))
        << output_threads() << " output threads, " << encoder_children() << " encoder children";

    // One file (two if the hour turned meanwhile), the first beginning with
    // the first page of the Opus stream.
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 1u);
    ASSERT_LE(files.size(), 2u);
    const std::string recorded = test::read_whole_file(files[0]);
    ASSERT_GT(recorded.size(), 36u);
    EXPECT_EQ(recorded.substr(0, 4), "OggS");
    EXPECT_EQ(recorded[5] & 0x02, 0x02) << "the first page does not begin a stream";
    EXPECT_EQ(recorded.substr(28, 8), "OpusHead");
    std::filesystem::path expect = files[0];
    expect += ".expect";
    std::ofstream(expect, std::ios::binary) << "opus,48000,2\n";
}

}  // namespace
}  // namespace kestrova
