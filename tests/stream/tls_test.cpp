// Source connections and title requests over TLS, against a real Icecast
// serving TLS with a self-signed certificate made for "localhost" only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/text_fill.h"
#include "platform/text.h"
#include "stream/metadata.h"
#include "stream/stream_worker.h"
#include "support/icecast_server.h"
#include "support/process.h"
#include "support/stream_helpers.h"
#include "support/temp_folder.h"
#include "support/tls_refusals.h"
#include "support/wait_until.h"
#include "support/worker_run.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::IcecastServer;
using test::ToneSource;
using test::WorkerRun;

// One fixture for the whole suite: an Icecast serving a self-signed
// certificate, one serving an intermediate-signed chain, and a server that
// speaks TLS 1.1 only (see tests/support/tls_refusals.h). A certificate and a
// server per case would only repeat the same start-up.
class Tls : public ::testing::Test {
  protected:
    // GoogleTest runs this once per suite, and TlsRefusal inherits it, so that suite gets its own
    // folder and servers in the same static members after the first suite's teardown. The order
    // matters: the key and certificate must exist before the servers that load them start.
    static void SetUpTestSuite() {
        folder_ = new std::filesystem::path(test::make_temp_folder("kestrova-tls-"));
        const auto key = *folder_ / "key.pem";
        const auto certificate = *folder_ / "certificate.pem";
        // The key is left unencrypted (-nodes) so that the servers can load it without a
        // passphrase. The only subject alternative name is DNS:localhost, so connecting by IP
        // address fails the name check even when the certificate itself is trusted.
        test::run_capture(
            "openssl",
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
             "-keyout", key.string(), "-out", certificate.string()},
            20s);
        // Certificate and key go into one file for Icecast. The stream is a temporary, destroyed
        // at the end of this statement, so the file is flushed and closed before the server
        // starts.
        std::ofstream(*folder_ / "server.pem")
            << test::read_file(certificate.string()) << test::read_file(key.string());
        server_ = new IcecastServer(0, {}, *folder_ / "server.pem");
        // Has to finish before the next line, which hands chain.pem to a server; the refusal cases
        // later take root.pem from the same folder.
        test::run_capture("bash", {KESTROVA_TLS_CHAIN_SCRIPT, folder_->string()}, 60s);
        chain_server_ = new IcecastServer(0, {}, *folder_ / "chain.pem");
        old_tls_port_ = test::free_tcp_port();
        // Security level 0 is needed because recent OpenSSL releases rule out TLS 1.1 at their
        // default level, and the handshake would then fail on the server's side first.
        old_tls_ = new test::TestProcess(
            {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(old_tls_port_),
             "-cert", certificate.string(), "-key", key.string(), "-tls1_1", "-cipher",
             "DEFAULT:@SECLEVEL=0", "-www", "-quiet"},
            {});
        // The process starts before its port is open; without this wait a case could meet a
        // refused connection instead of a protocol mismatch.
        ASSERT_TRUE(test::wait_until([] { return test::accepts(old_tls_port_); }, 10s));
    }
    static void TearDownTestSuite() {
        // The servers go before the folder that holds their files, and the path object goes last
        // because remove_all still reads it.
        delete old_tls_;
        delete chain_server_;
        delete server_;
        std::filesystem::remove_all(*folder_);
        delete folder_;
    }

    static std::string certificate() { return (*folder_ / "certificate.pem").string(); }
    static IcecastServer& server() { return *server_; }

    static std::filesystem::path* folder_;
    static IcecastServer* server_;
    static IcecastServer* chain_server_;
    static test::TestProcess* old_tls_;
    static int old_tls_port_;
};

std::filesystem::path* Tls::folder_ = nullptr;
IcecastServer* Tls::server_ = nullptr;
IcecastServer* Tls::chain_server_ = nullptr;
test::TestProcess* Tls::old_tls_ = nullptr;
int Tls::old_tls_port_ = 0;

TEST_F(Tls, SourceGoesOnAirAndTitlesGoOverTheSameTlsPort) {
    WorkerRun run;
    // Declared after run, so it is destroyed first, while run.audio still exists.
    ToneSource tone(run.audio.first, 440.0, 48000, 2);
    StreamJob job = run.job("localhost", std::to_string(server().tls_port()));
    job.tls = TlsSettings{true, certificate()};
    run.start(std::move(job));
    ASSERT_TRUE(run.statuses->wait_for("Connected")) << run.statuses->joined();

    // A plain listener hears what went in over TLS.
    EXPECT_GT(test::decode_mono(server().port(), "/live", "1").size(), 48000u);

    const std::string admin =
        base64_encode(fill_text("{}:{}", IcecastServer::admin_user, IcecastServer::admin_password));
    MetadataResult title = send_icecast_metadata("localhost", std::to_string(server().tls_port()),
                                                 "/live", admin, "Título", {true, certificate()});
    EXPECT_TRUE(title.accepted) << title.reason;
    // Only the title's certificate file differs from the accepted request above, so this refusal
    // shows that the acceptance depended on it.
    EXPECT_FALSE(send_icecast_metadata("localhost", std::to_string(server().tls_port()), "/live",
                                       admin, "Título", {true, ""})
                     .accepted);
    EXPECT_TRUE(run.stop_and_wait(10s));
}

// Uses WithParamInterface because Tls already derives from ::testing::Test; TestWithParam would
// add a second Test base.
class TlsRefusal : public Tls, public ::testing::WithParamInterface<test::TlsRefusal> {};

TEST_P(TlsRefusal, GivesItsOwnStatusAndNoLogin) {
    const test::TlsRefusal& c = GetParam();
    using test::TlsListener;
    TlsSettings tls = c.tls;
    // "chosen" is a marker for a path known only at run time: root.pem for the chain listener, the
    // self-signed certificate for the others. Other values pass through unchanged.
    if (tls.certificate_file == "chosen") {
        tls.certificate_file =
            c.listener == TlsListener::chain ? (*folder_ / "root.pem").string() : certificate();
    }
    const int port = c.listener == TlsListener::plain     ? server().port()
                     : c.listener == TlsListener::chain   ? chain_server_->tls_port()
                     : c.listener == TlsListener::tls_1_1 ? old_tls_port_
                                                          : server().tls_port();
    WorkerRun run;
    StreamJob job = run.job(c.host, std::to_string(port));
    job.tls = tls;
    run.start(std::move(job));
    // Matched as a prefix below, so a status may carry further text: rfind(want, 0) looks only at
    // position 0, and "Not Connected" would not match "Connected".
    const std::string want = c.on_air ? "Connected" : "Error: " + c.status;
    EXPECT_TRUE(
        run.statuses->wait_until([&](const std::string& s) { return s.rfind(want, 0) == 0; }, 15s))
        << run.statuses->joined();
    // Stops the worker before the log is read, so no later attempt can add to it. That log is
    // always the one of server(), shared by the suite's cases, so the check relies on no earlier
    // case having gone on air there.
    EXPECT_TRUE(run.stop_and_wait(10s));
    if (c.on_air) return;
    // The server never saw a source request it could read.
    EXPECT_EQ(test::read_file((server().dir() / "log" / "access.log").string()).find("/live"),
              std::string::npos);
}

// OpenSSL's words for the certificates it refuses.
INSTANTIATE_TEST_SUITE_P(Cases, TlsRefusal,
                         ::testing::ValuesIn(test::tls_refusals("self-signed certificate",
                                                                "IP address mismatch",
                                                                "/nonexistent.pem")),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova
