// The stream module's threads on plain pipes and local sockets, without any
// outside program: the PCM feeder, the output pump and the title watcher.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "stream/child_process.h"
#include "stream/encoder.h"
#include "stream/metadata.h"
#include "stream/net.h"
#include "support/fake_server.h"
#include "support/test_thread.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

struct PipeEnds {
    UniqueFd read_end, write_end;
    PipeEnds() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }
};

std::string read_to_end(int fd) {
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, n);
    return all;
}

std::string as_bytes(const std::vector<int16_t>& pcm) {
    return std::string(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
}

TEST(Feeder, WritesDitheredBlocksAndEndsWhenTheChannelCloses) {
    auto [tx, rx] = make_channel<AudioBlock>(200);
    PipeEnds pipe;
    const AudioBlock first = {0.5f, -0.5f, 1.0f, -1.0f, NAN, 0.25f};
    const AudioBlock second = {0.1f, 0.2f, 0.3f, 0.4f};
    test::TestThread feeder([rx = rx, stop = StopFlag(make_stop_flag()),
                             fd = std::move(pipe.write_end), over = StopFlag(nullptr)]() mutable {
        pcm_feeder(std::move(rx), stop, std::move(fd), over);
    });
    { auto dropped = std::move(rx); }
    tx.send(AudioBlock(first));
    tx.send(AudioBlock{});  // empty blocks write nothing
    tx.send(AudioBlock(second));
    { auto closed = std::move(tx); }  // the feeder ends and closes the pipe
    std::string written = read_to_end(pipe.read_end.get());
    feeder.join();

    AudioBlock all = first;
    all.insert(all.end(), second.begin(), second.end());
    std::vector<int16_t> expected(all.size());
    DitherConverter().convert(all.data(), all.size(), expected.data());
    EXPECT_EQ(written, as_bytes(expected));
}

TEST(Feeder, StopEndsItWithOrWithoutAudio) {
    for (bool block_after_stop : {false, true}) {
        auto [tx, rx] = make_channel<AudioBlock>(200);
        PipeEnds pipe;
        StopFlag stop = make_stop_flag();
        test::TestThread feeder([rx = rx, stop = StopFlag(stop), fd = std::move(pipe.write_end),
                                 over = StopFlag(nullptr)]() mutable {
            pcm_feeder(std::move(rx), stop, std::move(fd), over);
        });
        tx.send(AudioBlock{0.5f, 0.5f});
        std::this_thread::sleep_for(50ms);
        stop->store(true);
        if (block_after_stop) tx.send(AudioBlock{0.25f, 0.25f});  // dropped, never written
        auto before = std::chrono::steady_clock::now();
        std::string written = read_to_end(pipe.read_end.get());  // end of file once it quits
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
        feeder.join();
        EXPECT_EQ(written.size(), 4u) << block_after_stop;
    }
}

TEST(Feeder, EndsWhenItsConnectionIsOverOrTheChildIsGone) {
    auto [tx, rx] = make_channel<AudioBlock>(200);
    {
        PipeEnds pipe;
        StopFlag over = make_stop_flag();
        test::TestThread feeder([rx = rx, stop = StopFlag(make_stop_flag()),
                                 fd = std::move(pipe.write_end), over = StopFlag(over)]() mutable {
            pcm_feeder(std::move(rx), stop, std::move(fd), over);
        });
        over->store(true);  // no audio arrives, yet it must end
        feeder.join();
    }
    {
        PipeEnds pipe;
        pipe.read_end.reset();  // the child has gone
        test::TestThread feeder([rx = rx, stop = StopFlag(make_stop_flag()),
                                 fd = std::move(pipe.write_end),
                                 over = StopFlag(nullptr)]() mutable {
            pcm_feeder(std::move(rx), stop, std::move(fd), over);
        });
        tx.send(AudioBlock(64, 0.1f));
        feeder.join();  // the write failed (EPIPE, not a signal) and it ended
    }
}

TEST(Pump, CopiesTheOutputUnchangedAndReportsHowItEnded) {
    std::string payload(100000, '\0');
    std::mt19937 random(7);
    for (char& c : payload) c = static_cast<char>(random());

    {  // the child's output ends: everything reached the socket
        PipeEnds out;
        int sockets[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
        UniqueFd ours(sockets[0]), server(sockets[1]);
        std::thread child([&] {
            write_all(out.write_end.get(), payload.data(), payload.size());
            out.write_end.reset();
        });
        std::string received;
        std::thread listener([&] { received = read_to_end(server.get()); });
        EXPECT_EQ(pump_encoded_output(out.read_end.get(), ours.get(), make_stop_flag()),
                  PumpResult::EncoderEnded);
        child.join();
        ours.reset();
        listener.join();
        EXPECT_EQ(received, payload);
    }
    {  // the server went away
        PipeEnds out;
        int sockets[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
        UniqueFd ours(sockets[0]);
        ::close(sockets[1]);
        write_all(out.write_end.get(), payload.data(), 1000);
        ::testing::internal::CaptureStderr();
        PumpResult result = pump_encoded_output(out.read_end.get(), ours.get(), make_stop_flag());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Stream] Socket desconectado\n");
        EXPECT_EQ(result, PumpResult::SocketFailed);
    }
}

TEST(Pump, StopEndsItWhenTheChildOrTheServerHangs) {
    ignore_sigpipe();  // the stand-in child below writes into a pipe that gets closed
    {                  // a child that neither writes nor exits
        PipeEnds out;
        int sockets[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
        UniqueFd ours(sockets[0]), server(sockets[1]);
        StopFlag stop = make_stop_flag();
        stop->store(true);
        EXPECT_EQ(pump_encoded_output(out.read_end.get(), ours.get(), stop, 300ms),
                  PumpResult::EncoderEnded);
    }
    {  // a server that takes no more data
        PipeEnds out;
        int sockets[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
        UniqueFd ours(sockets[0]), server(sockets[1]);
        StopFlag stop = make_stop_flag();
        std::thread child([&] {
            std::string chunk(8192, 'x');
            while (write_all(out.write_end.get(), chunk.data(), chunk.size())) {
            }
        });
        std::thread stopper([&] {
            std::this_thread::sleep_for(200ms);
            stop->store(true);
        });
        ::testing::internal::CaptureStderr();
        PumpResult result = pump_encoded_output(out.read_end.get(), ours.get(), stop, 300ms);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, PumpResult::SocketFailed);
        stopper.join();
        out.read_end.reset();  // ends the writer
        child.join();
    }
}

TEST(Watcher, RetriesARefusedTitleAndLogsItOnce) {
    test::FakeServer server({{0ms,
                              "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\n\r\n"
                              "<html><head><title>Error 400</title></head>"
                              "<body><b>400 - Source does not exist</b></body></html>"}},
                            false);
    auto file = std::filesystem::temp_directory_path() /
                ("kestrova-watch-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(file) << "Hola\n";
    StopFlag stop = make_stop_flag();
    MetadataWatch watch{file.string(), "127.0.0.1", server.port_text(), "/live", "YTpi",
                        stop,          50ms};
    ::testing::internal::CaptureStderr();
    test::TestThread watcher([watch] { run_metadata_watcher(watch); },
                             [stop] { stop->store(true); });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server.requests().size() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    stop->store(true);
    watcher.join();
    std::string log = ::testing::internal::GetCapturedStderr();
    std::filesystem::remove(file);
    EXPECT_GE(server.requests().size(), 3u);  // not counted as sent: asked again
    EXPECT_EQ(log, "[Metadata] No actualizado: Hola (400 - Source does not exist)\n");
}

}  // namespace
}  // namespace kestrova
