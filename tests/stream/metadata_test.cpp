// Now-playing titles against a real Icecast server and a scripted one.
#include "stream/metadata.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "platform/text.h"
#include "stream/stream_worker.h"
#include "support/fake_server.h"
#include "support/icecast_server.h"
#include "support/icecast_status.h"
#include "support/stream_helpers.h"
#include "support/test_thread.h"
#include "support/wait_until.h"
#include "support/worker_run.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::IcecastServer;
using test::listed_title;
using test::StatusRecorder;
using test::ToneSource;

// User and password joined by a colon and base64-encoded, the form HTTP Basic authorization takes.
// The accepted cases below hold only while the test server uses this same password.
const std::string kAuthorization = base64_encode("source:quillfox907");

bool wait_for_title(const IcecastServer& server, const std::string& mount, const std::string& want,
                    std::chrono::milliseconds limit) {
    // A mount that is not listed yet gives an empty optional, which never equals `want`, so it
    // simply counts as not there yet and is polled again every 100 ms.
    return test::wait_until([&] { return listed_title(server, mount) == want; }, limit, 100ms);
}

// A worker on 127.0.0.1, started at once.
struct Worker : test::WorkerRun {
    // The job is moved into start(), so every field has to be set before that last call. A
    // `title_file` of nullopt leaves the job without a title file.
    Worker(const std::string& port, AudioCodec codec, const std::string& mount,
           std::optional<std::string> title_file, ServerType type = ServerType::Icecast) {
        StreamJob j = job("127.0.0.1", port);
        j.encoder_params.codec = codec;
        j.mountpoint = mount;
        j.metadata_file_path = std::move(title_file);
        j.server_type = type;
        start(std::move(j));
    }
};

TEST(Metadata, AccentedTitleWrittenBeforeTheMountExistsArrivesIntact) {
    IcecastServer server;
    auto file = server.dir() / "title.txt";
    // Written before START: the first request finds no mount and must be retried.
    std::ofstream(file) << "  Canción de prueba\r\nSegunda línea ñ \n";
    // Declared after the server and before the tone: destruction runs in reverse, so the tone
    // stops feeding the audio first, then the worker goes, and the server goes last.
    Worker worker(server.port_text(), AudioCodec::Mp3, "live", file.string());
    ToneSource tone(worker.audio.first, 440.0, 48000, 2);
    ASSERT_TRUE(worker.statuses->wait_for("Connected"));
    EXPECT_TRUE(wait_for_title(server, "/live", "Canción de prueba\r\nSegunda línea ñ", 8s))
        << listed_title(server, "/live").value_or("(none)");

    // The temporary stream closes at the end of this statement, so the new text is on disk before
    // the wait starts. The same worker must notice the change without a restart.
    std::ofstream(file) << "Otra canción";
    EXPECT_TRUE(wait_for_title(server, "/live", "Otra canción", 8s))
        << listed_title(server, "/live").value_or("(none)");
}

// What the server lists for a title file: control characters never reach it,
// and a mount with reserved characters is the same mount for the source
// login and the title request.
TEST(Metadata, TitleFileToListedTitle) {
    struct Case {
        std::string mount;
        std::string file_text;
        std::string listed;
    };
    // The length 18 is given because the NUL would otherwise end the literal. NUL and ESC each
    // become a space, and ESC follows a real one, hence the two spaces before "[1m", which is
    // printable and stays. The BEL and newline at the end are dropped.
    const Case cases[] = {
        {"live", std::string("Tema\0uno \x1b[1mfin\x07\n", 18), "Tema uno  [1mfin"},
        {"live?a#b%c", "Tema", "Tema"},
    };
    for (const Case& c : cases) {
        IcecastServer server;
        auto file = server.dir() / "title.txt";
        // Binary mode keeps the control bytes and the newline exactly as written on every
        // platform.
        std::ofstream(file, std::ios::binary) << c.file_text;
        Worker worker(server.port_text(), AudioCodec::Mp3, c.mount, file.string());
        ToneSource tone(worker.audio.first, 440.0, 48000, 2);
        ASSERT_TRUE(worker.statuses->wait_for("Connected")) << c.mount;
        EXPECT_TRUE(wait_for_title(server, "/" + c.mount, c.listed, 8s))
            << test::http_body(server.get("/status-json.xsl"));
    }
}

TEST(Metadata, ServerAnswerDecidesWhetherTheTitleWasTaken) {
    IcecastServer server;
    // These workers have no title file, so the only titles that reach their mounts are the ones
    // sent directly in the loop below.
    Worker mp3(server.port_text(), AudioCodec::Mp3, "/song.mp3", std::nullopt);
    Worker opus(server.port_text(), AudioCodec::Opus, "/song.ogg", std::nullopt);
    // "&" in the mount must reach the server as part of the mount, not as a
    // new query parameter.
    Worker rock(server.port_text(), AudioCodec::Mp3, "/rock&roll", std::nullopt);
    ToneSource tone_mp3(mp3.audio.first, 440.0, 48000, 2);
    ToneSource tone_opus(opus.audio.first, 440.0, 48000, 2);
    ToneSource tone_rock(rock.audio.first, 440.0, 48000, 2);
    ASSERT_TRUE(mp3.statuses->wait_for("Connected"));
    ASSERT_TRUE(opus.statuses->wait_for("Connected"));
    ASSERT_TRUE(rock.statuses->wait_for("Connected"));

    struct Case {
        std::string port, mount, authorization;
        bool accepted;
        std::string reason;
    };
    // Nothing listens on a port that was just found free, so the connection itself fails and the
    // reason comes from the system, not from a server's answer.
    const std::string closed_port = std::to_string(test::free_tcp_port());
    const Case cases[] = {
        {server.port_text(), "/song.mp3", kAuthorization, true, ""},
        {server.port_text(), "/rock&roll", kAuthorization, true, ""},
        {server.port_text(), "/missing", kAuthorization, false, "400 - Source does not exist"},
        {server.port_text(), "/song.ogg", kAuthorization, false,
         "Mountpoint will not accept URL updates"},
        {server.port_text(), "/song.mp3", base64_encode("source:wrong"), false,
         "You need to authenticate"},
        {closed_port, "/song.mp3", kAuthorization, false, "Connection refused"},
    };
    for (const Case& c : cases) {
        // Called directly, without a worker or its retries, so each result reflects one request.
        // An accepted title leaves the reason empty.
        MetadataResult r =
            send_icecast_metadata("127.0.0.1", c.port, c.mount, c.authorization, "Título");
        EXPECT_EQ(r.accepted, c.accepted) << c.mount << " " << r.reason;
        EXPECT_EQ(r.reason, c.reason) << c.mount;
    }
}

TEST(Metadata, OnlyIcecastTransmissionsSendTitles) {
    struct Case {
        ServerType type;
        size_t metadata_requests;
    };
    for (Case c : {Case{ServerType::Icecast, 1}, Case{ServerType::Shoutcast, 0}}) {
        FakeServer server({{0ms, "HTTP/1.0 404 Not Found\r\n\r\n"}}, false);
        // The process id keeps test runs in parallel from sharing a file.
        auto file = std::filesystem::temp_directory_path() /
                    ("kestrova-title-" + std::to_string(::getpid()) + ".txt");
        std::ofstream(file) << "Hola mundo\n";
        // The server records the source login as well, so only GET requests are counted. The list
        // is read afresh on each call, which lets the wait below poll it.
        auto title_requests = [&] {
            std::vector<std::string> found;
            for (const std::string& request : server.requests()) {
                if (request.starts_with("GET ")) found.push_back(request);
            }
            return found;
        };
        {
            // The inner scope ends the worker before the file is removed and the requests are
            // counted, so none can arrive after the count.
            Worker worker(server.port_text(), AudioCodec::Mp3, "live", file.string(), c.type);
            ASSERT_TRUE(worker.statuses->wait_for("Error: Mountpoint no encontrado (404)"));
            if (c.metadata_requests > 0) {
                // Refused titles are asked again only after the watcher's
                // period (2 s): stopping once the first is seen leaves one.
                EXPECT_TRUE(test::wait_until(
                    [&] { return title_requests().size() >= c.metadata_requests; }, 10s));
            } else {
                // No event marks a request that never comes: allow the time
                // one takes here. A slow machine can only hide a fault, not
                // fail the case.
                std::this_thread::sleep_for(700ms);
            }
        }
        std::filesystem::remove(file);
        const std::vector<std::string> metadata = title_requests();
        for (const std::string& request : metadata) {
            // The mount was given as "live": it gains its slash, then becomes %2Flive. The file's
            // final newline is not part of the song.
            EXPECT_EQ(request,
                      "GET /admin/metadata?mount=%2Flive&mode=updinfo&song=Hola%20mundo"
                      "&charset=UTF-8 HTTP/1.0\r\nAuthorization: Basic " +
                          kAuthorization + "\r\nConnection: close\r\n\r\n");
        }
        // The wait above accepts one or more requests; this exact count catches a repeated one,
        // and is the only check in the case that expects none.
        EXPECT_EQ(metadata.size(), c.metadata_requests);
    }
}

// Shoutcast v1 titles: the request admin.cgi takes (its password in the
// query, the title in Latin-1), and a refusal's log line without the
// password even when the server's page quotes it.
TEST(Metadata, ShoutcastTitleGoesToAdminCgiAndItsPasswordStaysOutOfTheLog) {
    FakeServer server({{0ms,
                        "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n"
                        "<html><body>No existe /admin.cgi?mode=updinfo&pass=s%C3%A9cret%26x "
                        "(s\xC3\xA9"
                        "cret&x)</body></html>"}},
                      false);
    auto file = std::filesystem::temp_directory_path() /
                ("kestrova-sc-title-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(file) << "Canción\n";
    StopFlag stop = make_stop_flag();
    MetadataWatch watch{file.string(), "127.0.0.1", server.port_text(), "/live", "", stop, 50ms};
    // The literal is split because a hex escape takes every hex digit that follows: "\xA9c" would
    // swallow the "c" of the password.
    watch.shoutcast_password =
        "s\xC3\xA9"
        "cret&x";
    ::testing::internal::CaptureStderr();
    // The lambda copies `watch`, so the password must be set before this. Capturing stderr starts
    // before the thread does, so no log line is missed.
    test::TestThread watcher([watch] { run_metadata_watcher(watch); },
                             [stop] { stop->store(true); });
    EXPECT_TRUE(test::wait_until([&] { return !server.requests().empty(); }, 5s));
    stop->store(true);
    // The request is recorded before its refusal is logged. Joining first lets the watcher finish
    // that line before the log is read.
    watcher.join();
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::filesystem::remove(file);
    // Stops the test here if nothing came, since the next check reads the first element.
    ASSERT_FALSE(server.requests().empty());
    // The password keeps its UTF-8 bytes, so "é" is %C3%A9, while the title's "ó" is the single
    // Latin-1 byte %F3. The "&" becomes %26 so that it cannot start a new parameter.
    EXPECT_EQ(server.requests()[0],
              "GET /admin.cgi?mode=updinfo&pass=s%C3%A9cret%26x&song=Canci%F3n HTTP/1.0\r\n"
              "Connection: close\r\n\r\n");
    // The page quotes the password twice, percent-encoded and plain, and both must be masked. The
    // page's tags are gone, and the title is logged in UTF-8, not as it was sent.
    EXPECT_EQ(log,
              "[Metadata] No actualizado: Canción (No existe /admin.cgi?mode=updinfo&pass=*** "
              "(***))\n");
}

}  // namespace
}  // namespace kestrova
