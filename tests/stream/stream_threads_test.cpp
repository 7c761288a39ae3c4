// The stream module's threads on plain pipes and local sockets, with at most a
// shell script as the encoder: the PCM feeder, the encoder run and the title
// watcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "platform/pipe.h"
#include "platform/socket.h"
#include "stream/encoder.h"
#include "stream/encoder_run.h"
#include "stream/metadata.h"
#include "support/fake_server.h"
#include "support/stream_helpers.h"
#include "support/test_thread.h"
#include "support/wait_until.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

PipePair new_pipe() {
    auto pipe = make_pipe();
    EXPECT_TRUE(pipe.has_value());
    return pipe ? std::move(*pipe) : PipePair{};
}

std::pair<Socket, Socket> new_socket_pair() {
    auto pair = make_socket_pair();
    EXPECT_TRUE(pair.has_value());
    return pair ? std::move(*pair) : std::pair<Socket, Socket>{};
}

// Until the writer closes; a writer silent for 10 s ends the read too.
std::string read_to_end(PipeReader& reader) {
    std::string all;
    char buffer[4096];
    for (ReadResult got; (got = reader.read_within(buffer, 10s)).status == ReadStatus::data;) {
        all.append(buffer, got.bytes);
    }
    return all;
}

// Until the peer closes; a peer silent for 10 s ends the read too.
std::string read_to_end(Socket& socket) {
    std::string all;
    char buffer[4096];
    while (socket.wait_readable(10s) == WaitStatus::ready) {
        Socket::Received got = socket.receive(buffer);
        if (got.closed) break;
        all.append(buffer, got.bytes);
    }
    return all;
}

std::string as_bytes(const std::vector<int16_t>& pcm) {
    return std::string(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
}

TEST(Feeder, WritesDitheredBlocksAndEndsWhenTheChannelCloses) {
    auto [tx, rx] = make_channel<AudioBlock>(200);
    PipePair pipe = new_pipe();
    const AudioBlock first = {0.5f, -0.5f, 1.0f, -1.0f, NAN, 0.25f};
    const AudioBlock second = {0.1f, 0.2f, 0.3f, 0.4f};
    test::TestThread feeder([rx = rx, stop = StopFlag(make_stop_flag()),
                             fd = std::move(pipe.writer), over = StopFlag(nullptr)]() mutable {
        pcm_feeder(std::move(rx), stop, std::move(fd), over);
    });
    { auto dropped = std::move(rx); }
    tx.send(AudioBlock(first));
    tx.send(AudioBlock{});  // empty blocks write nothing
    tx.send(AudioBlock(second));
    { auto closed = std::move(tx); }  // the feeder ends and closes the pipe
    std::string written = read_to_end(pipe.reader);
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
        PipePair pipe = new_pipe();
        StopFlag stop = make_stop_flag();
        test::TestThread feeder([rx = rx, stop = StopFlag(stop), fd = std::move(pipe.writer),
                                 over = StopFlag(nullptr)]() mutable {
            pcm_feeder(std::move(rx), stop, std::move(fd), over);
        });
        tx.send(AudioBlock{0.5f, 0.5f});
        // The block is written (two samples, four bytes) before the stop.
        std::string written;
        char buffer[16];
        EXPECT_TRUE(test::wait_until(
            [&] {
                ReadResult got = pipe.reader.read_within(buffer, 100ms);
                if (got.status == ReadStatus::data) written.append(buffer, got.bytes);
                return written.size() >= 4;
            },
            5s))
            << "the first block was not written";
        stop->store(true);
        // Whoever stops the feeder wakes it; a block arriving does too.
        if (block_after_stop) {
            tx.send(AudioBlock{0.25f, 0.25f});  // dropped, never written
        } else {
            rx.wake_receivers();
        }
        auto before = std::chrono::steady_clock::now();
        written += read_to_end(pipe.reader);  // end of file once it quits
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
        feeder.join();
        EXPECT_EQ(written.size(), 4u) << block_after_stop;
    }
}

TEST(Feeder, EndsWhenItsConnectionIsOverOrTheChildIsGone) {
    auto [tx, rx] = make_channel<AudioBlock>(200);
    {
        PipePair pipe = new_pipe();
        StopFlag over = make_stop_flag();
        test::TestThread feeder([rx = rx, stop = StopFlag(make_stop_flag()),
                                 fd = std::move(pipe.writer), over = StopFlag(over)]() mutable {
            pcm_feeder(std::move(rx), stop, std::move(fd), over);
        });
        over->store(true);  // no audio arrives, yet it must end
        rx.wake_receivers();
        feeder.join();
    }
    {
        PipePair pipe = new_pipe();
        pipe.reader.close();  // the child has gone
        test::TestThread feeder([rx = rx, stop = StopFlag(make_stop_flag()),
                                 fd = std::move(pipe.writer), over = StopFlag(nullptr)]() mutable {
            pcm_feeder(std::move(rx), stop, std::move(fd), over);
        });
        tx.send(AudioBlock(64, 0.1f));
        feeder.join();  // the write failed (EPIPE, not a signal) and it ended
    }
}

// A run over one stand-in child on a socket pair, with the test's own stop
// flag and a short stop grace.
EncoderRunEnd run_script(const std::string& body, Socket& socket, const StopFlag& stop) {
    const std::string child = test::script_encoder("run", body);
    auto [tx, rx] = make_channel<AudioBlock>(8);  // no audio comes
    EncoderRun run{child, EncoderParams{}, rx, stop, nullptr, 300ms};
    ConnectionOutput output(socket, stop, 300ms);
    EncoderRunEnd end = run_encoder(run, output).end;
    std::filesystem::remove(child);
    return end;
}

TEST(EncoderRun, CopiesTheOutputUnchangedAndReportsHowItEnded) {
    std::string payload(100000, '\0');
    std::mt19937 random(7);
    for (char& c : payload) c = static_cast<char>(random());
    const auto file = std::filesystem::temp_directory_path() /
                      ("kestrova-payload-" + std::to_string(::getpid()) + ".bin");
    std::ofstream(file, std::ios::binary) << payload;

    {  // the child's output ends: everything reached the socket
        auto [ours, server] = new_socket_pair();
        std::string received;
        std::thread listener([&] { received = read_to_end(server); });
        EXPECT_EQ(run_script("exec cat '" + file.string() + "'", ours, make_stop_flag()),
                  EncoderRunEnd::EncoderEnded);
        ours.close();
        listener.join();
        EXPECT_EQ(received, payload);
    }
    {  // the server went away
        auto [ours, server] = new_socket_pair();
        server.close();
        ::testing::internal::CaptureStderr();
        EncoderRunEnd result = run_script("head -c 1000 '" + file.string() + "'; exec sleep 30",
                                          ours, make_stop_flag());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Stream] Socket desconectado\n");
        EXPECT_EQ(result, EncoderRunEnd::OutputFailed);
    }
    std::filesystem::remove(file);
}

// An output that keeps what it is sent, asking for pieces of a given size.
class PieceRecorder final : public EncodedOutput {
  public:
    explicit PieceRecorder(std::size_t piece) : piece_(piece) {}
    void stream_begins(std::string_view) override {}
    bool send(std::span<const char> data) override {
        sends.emplace_back(data.data(), data.size());
        return true;
    }
    bool still_open() override { return true; }
    std::size_t preferred_piece() override { return piece_; }

    std::vector<std::string> sends;

  private:
    std::size_t piece_;
};

// An encoder writing small pieces: the output gets them gathered into pieces
// of its size, every byte in order, the last ones when the stream ends.
TEST(EncoderRun, GathersSmallWritesIntoTheOutputsPiecesLosingNothing) {
    const std::string child = test::script_encoder(
        "pieces", "i=0; while [ $i -lt 60 ]; do printf '%0300d' $i; sleep 0.005; i=$((i+1)); done");
    std::string expected;
    for (int i = 0; i < 60; ++i) {
        std::string number = std::to_string(i);
        expected += std::string(300 - number.size(), '0') + number;
    }
    auto [tx, rx] = make_channel<AudioBlock>(8);  // no audio comes
    // No time limit on the gathering: pieces are cut by their size alone.
    EncoderRun run{child, EncoderParams{}, rx, make_stop_flag(), nullptr, 300ms, 1h};
    PieceRecorder output(4096);
    EXPECT_EQ(run_encoder(run, output).end, EncoderRunEnd::EncoderEnded);
    std::filesystem::remove(child);

    std::string received;
    for (const std::string& piece : output.sends) received += piece;
    EXPECT_EQ(received, expected);
    // Every piece but the stream's last bytes is a whole one.
    ASSERT_FALSE(output.sends.empty());
    for (std::size_t i = 0; i + 1 < output.sends.size(); ++i) {
        EXPECT_GE(output.sends[i].size(), 4096u) << i;
    }
}

TEST(EncoderRun, StopEndsItWhenTheChildOrTheServerHangs) {
    {  // a child that neither writes nor exits
        auto [ours, server] = new_socket_pair();
        StopFlag stop = make_stop_flag();
        stop->store(true);
        EXPECT_EQ(run_script("exec sleep 30", ours, stop), EncoderRunEnd::EncoderEnded);
    }
    {  // a server that takes no more data
        auto [ours, server] = new_socket_pair();
        StopFlag stop = make_stop_flag();
        std::thread stopper([&] {
            std::this_thread::sleep_for(200ms);
            stop->store(true);
        });
        ::testing::internal::CaptureStderr();
        EncoderRunEnd result = run_script("exec cat /dev/zero", ours, stop);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, EncoderRunEnd::OutputFailed);
        stopper.join();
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
    EXPECT_TRUE(test::wait_until([&] { return server.requests().size() >= 3; }, 5s));
    stop->store(true);
    watcher.join();
    std::string log = ::testing::internal::GetCapturedStderr();
    std::filesystem::remove(file);
    EXPECT_GE(server.requests().size(), 3u);  // not counted as sent: asked again
    EXPECT_EQ(log, "[Metadata] No actualizado: Hola (400 - Source does not exist)\n");
}

}  // namespace
}  // namespace kestrova
