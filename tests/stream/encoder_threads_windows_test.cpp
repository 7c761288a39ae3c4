// The Windows encoder path under Wine, a transmission long: the streaming
// worker with the real ffmpeg.exe on an Ogg mount with titles in the stream
// (every title starts a new encoder child), through title changes and dropped
// connections, against the scripted server. Whatever each child started
// (its log thread above all) must end with it: the process's thread count
// comes back to what it was after the first change.
//
// KESTROVA_TITLE_CHANGES and KESTROVA_RECONNECTIONS set how many of each (a
// few by default); bench/wine_threads.sh runs the long version.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/build_paths.h"
#include "support/fake_server.h"
#include "support/stream_helpers.h"
#include "support/wait_until.h"
#include "support/windows_processes.h"
#include "support/worker_run.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

using test::ThreadCounts;

// The process's threads, counting the encoder child's log threads.
ThreadCounts thread_counts() {
    return test::thread_counts(L"encoder-log");
}

int setting(const char* name, int otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::atoi(value) : otherwise;
}

std::string describe(const ThreadCounts& c) {
    return std::to_string(c.all) + " threads, " + std::to_string(c.named) + " encoder log threads";
}

TEST(EncoderThreadsWindows, TitleChangesAndReconnectionsLeaveNoThreadBehind) {
    const int title_changes = setting("KESTROVA_TITLE_CHANGES", 8);
    const int reconnections = setting("KESTROVA_RECONNECTIONS", 2);
    ASSERT_GT(title_changes, reconnections);
    test::FakeServer server({{0ms, "HTTP/1.0 200 OK\r\n\r\n"}}, test::AfterAnswer::read);
    test::WorkerRun run;
    test::ToneSource tone(run.audio.first, 440.0, 48000, 2);
    StreamJob job = run.job("127.0.0.1", server.port_text());
    job.encoder_params.codec = AudioCodec::Opus;
    job.encoder_params.bitrate = 64;
    job.ffmpeg_program = test::windows_ffmpeg;
    job.station = StationConfig{};
    job.station->titles_in_ogg_stream = true;
    auto titles = make_channel<std::string>(4);
    job.titles = titles.second;
    run.start(std::move(job));
    ASSERT_TRUE(run.statuses->wait_for("Connected", 30s)) << run.statuses->joined();

    // A title is on the air once the connection carries the comment header
    // of the stream that the new child began.
    int numbered = 0;
    auto change_title = [&] {
        const std::string title = "Song " + std::to_string(++numbered);
        std::string sent = title;
        titles.first.send(sent);
        return test::wait_until(
            [&] {
                auto received = server.received();
                return !received.empty() && received.back().find(title) != std::string::npos;
            },
            30s, 50ms);
    };
    ASSERT_TRUE(change_title()) << run.statuses->joined();
    // The first child's threads are gone once the second's stream is on.
    ThreadCounts first = thread_counts();
    test::wait_until([&] { return (first = thread_counts()).named == 1; }, 10s, 50ms);
    std::printf("after the first title change: %s\n", describe(first).c_str());

    // The connections are dropped among the title changes, spread evenly,
    // each followed by more changes.
    int dropped = 0;
    for (int change = 1; change < title_changes; ++change) {
        if (dropped < reconnections &&
            change >= (dropped + 1) * title_changes / (reconnections + 1)) {
            server.close_connections();
            // Its statuses are taken as they come (the worker waits for room).
            ASSERT_TRUE(run.statuses->wait_for(
                "Error: Reconectando en 5s... (intento #" + std::to_string(dropped + 2) + ")", 30s))
                << run.statuses->joined();
            ASSERT_TRUE(run.statuses->wait_for("Connected", 30s)) << run.statuses->joined();
            ++dropped;
        }
        ASSERT_TRUE(change_title()) << "title " << numbered << ": " << run.statuses->joined();
    }

    ThreadCounts last = thread_counts();
    const bool flat = test::wait_until(
        [&] {
            last = thread_counts();
            return last.all == first.all && last.named == 1;
        },
        10s, 50ms);
    std::printf("after %d title changes and %d reconnections: %s\n", numbered, dropped,
                describe(last).c_str());
    EXPECT_TRUE(flat) << "first " << describe(first) << ", at the end " << describe(last);

    // Stopped, no encoder log thread is left. (Wine may keep a thread of its
    // own from the transmission's I/O, so the total is not compared.)
    ASSERT_TRUE(run.stop_and_wait(10s)) << run.statuses->joined();
    ThreadCounts after = thread_counts();
    EXPECT_TRUE(test::wait_until([&] { return (after = thread_counts()).named == 0; }, 10s, 50ms))
        << describe(after);
}

}  // namespace
}  // namespace kestrova
