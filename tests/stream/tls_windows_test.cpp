// Source connections and title requests over TLS from the Windows build
// (SChannel) under Wine, against the real Icecast on the Linux host, which
// serves TLS with a self-signed certificate made for "localhost" only.
#include <gtest/gtest.h>

#include <string>

#include "stream/metadata.h"
#include "stream/stream_worker.h"
#include "support/build_paths.h"
#include "support/mount_listener.h"
#include "support/stream_helpers.h"
#include "support/tls_refusals.h"
#include "support/wait_until.h"
#include "support/windows_icecast.h"
#include "support/worker_run.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::SharedIcecast;
using test::ToneSource;
using test::WorkerRun;

const SharedIcecast& server() {
    static const SharedIcecast shared = test::shared_icecast(test::windows_icecast_folder);
    return shared;
}

// A job for `mount` at host:port with the real ffmpeg.exe as its encoder.
StreamJob tls_job(WorkerRun& run, const std::string& host, const std::string& port,
                  const std::string& mount, TlsSettings tls) {
    StreamJob job = run.job(host, port);
    job.mountpoint = mount;
    job.ffmpeg_program = test::windows_ffmpeg;
    job.tls = std::move(tls);
    return job;
}

TEST(TlsWindows, SourceGoesOnAirAndTitlesGoOverTheSameTlsPort) {
    const std::string mount = "/tls-windows-on-air";
    WorkerRun run;
    ToneSource tone(run.audio.first, 440.0, 48000, 2);
    run.start(
        tls_job(run, "localhost", server().tls_port_text(), mount, {true, server().certificate}));
    ASSERT_TRUE(run.statuses->wait_for("Connected", 30s)) << run.statuses->joined();
    // A plain listener hears what went in over TLS.
    test::MountListener listener(server().port, mount);
    EXPECT_TRUE(test::wait_until([&] { return listener.bytes().size() > 16000; }, 15s))
        << server().status();
    listener.finish();

    MetadataResult title = send_icecast_metadata("localhost", server().tls_port_text(), mount,
                                                 server().admin_authorization, "Canción Segura",
                                                 {true, server().certificate});
    EXPECT_TRUE(title.accepted) << title.reason;
    EXPECT_TRUE(test::wait_until(
        [&] { return server().status().find("Canción Segura") != std::string::npos; }, 10s, 100ms))
        << server().status();
    // The system's store does not know the certificate.
    EXPECT_FALSE(send_icecast_metadata("localhost", server().tls_port_text(), mount,
                                       server().admin_authorization, "Otra", {true, ""})
                     .accepted);
    EXPECT_TRUE(run.stop_and_wait(10s)) << run.statuses->joined();
}

class TlsWindowsRefusal : public ::testing::TestWithParam<test::TlsRefusal> {};

TEST_P(TlsWindowsRefusal, GivesItsOwnStatusAndNoSourceRequest) {
    const test::TlsRefusal& c = GetParam();
    using test::TlsListener;
    const std::string mount = std::string("/tls-windows-") + c.name;
    TlsSettings tls = c.tls;
    if (tls.certificate_file == "chosen") {
        tls.certificate_file =
            c.listener == TlsListener::chain ? server().root_certificate : server().certificate;
    }
    const uint16_t port = c.listener == TlsListener::plain     ? server().port
                          : c.listener == TlsListener::chain   ? server().chain_tls_port
                          : c.listener == TlsListener::tls_1_1 ? server().tls11_port
                                                               : server().tls_port;
    WorkerRun run;
    run.start(tls_job(run, c.host, std::to_string(port), mount, tls));
    const std::string want = c.on_air ? "Connected" : "Error: " + c.status;
    EXPECT_TRUE(
        run.statuses->wait_until([&](const std::string& s) { return s.rfind(want, 0) == 0; }, 20s))
        << run.statuses->joined();
    EXPECT_TRUE(run.stop_and_wait(10s)) << run.statuses->joined();
    if (c.on_air) return;
    // The server never saw a source request it could read.
    EXPECT_EQ(server().access_log().find(mount), std::string::npos) << server().access_log();
}

// On Windows the reason for a refused certificate is the system's own text;
// Wine has none for these, so the program names them itself (see
// certificate_text in tls_schannel.cpp).
INSTANTIATE_TEST_SUITE_P(Cases, TlsWindowsRefusal,
                         ::testing::ValuesIn(test::tls_refusals("untrusted root certificate",
                                                                "host name mismatch",
                                                                "Z:/nonexistent.pem")),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova
