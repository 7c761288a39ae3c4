// Pipes, wake-ups, sockets and child processes of the platform layer, on the
// real system.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/address_wait.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/pipe.h"
#include "platform/socket.h"
#include "platform/wake_event.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads until end of file (or `limit` without data).
std::string read_all(PipeReader& reader, std::chrono::milliseconds limit = 5s) {
    std::string all;
    char buffer[4096];
    // Any status but data ends the loop, so a timeout looks the same as end of file to the caller,
    // who gets whatever came before it. The limit applies to each read, not to the whole text.
    for (ReadResult got; (got = reader.read_within(buffer, limit)).status == ReadStatus::data;) {
        all.append(buffer, got.bytes);
    }
    return all;
}

TEST(Pipe, TimedReadsAndWakeUps) {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    char buffer[16];
    // The writer is open but silent, which must give timeout and not end.
    EXPECT_EQ(pipe->reader.read_within(buffer, 30ms).status, ReadStatus::timeout);

    WakeEvent wake;
    // The wake comes after about 50 ms, while the read may wait 10 s. Finishing under 5 s
    // therefore shows that the event ended the wait, not the limit.
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        wake.set();
    });
    auto before = Clock::now();
    EXPECT_EQ(pipe->reader.read_within(buffer, 10s, &wake).status, ReadStatus::woken);
    EXPECT_LT(Clock::now() - before, 5s);
    waker.join();
    EXPECT_TRUE(wake.is_set());
    EXPECT_EQ(pipe->reader.read_within(buffer, 10s, &wake).status, ReadStatus::woken);  // stays set

    ASSERT_TRUE(pipe->writer.write_all("abc", 3));
    // The event is not passed here: it is still set and could end the read as woken instead of
    // delivering the data.
    ReadResult got = pipe->reader.read_within(buffer, 1s);
    EXPECT_EQ(got.status, ReadStatus::data);
    EXPECT_EQ(std::string(buffer, got.bytes), "abc");
    pipe->writer.close();
    EXPECT_EQ(pipe->reader.read(buffer).status, ReadStatus::end);
}

TEST(Pipe, WritingToAPipeWithoutReaderFailsInsteadOfEndingTheProgram) {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    // On POSIX systems such a write raises SIGPIPE, whose default action ends the process, so
    // merely reaching the check below is part of the test.
    pipe->reader.close();
    EXPECT_FALSE(pipe->writer.write_all("x", 1));
}

TEST(Socket, SendsReceivesAndNoticesTheClose) {
    auto pair = make_socket_pair();
    ASSERT_TRUE(pair);
    auto& [ours, peer] = *pair;
    EXPECT_EQ(ours.wait_readable(30ms), WaitStatus::timeout);
    char buffer[64];
    EXPECT_EQ(ours.receive(buffer).bytes, 0u);
    EXPECT_FALSE(ours.receive(buffer).closed);  // nothing yet, but still open

    EXPECT_EQ(peer.send(std::string_view("HTTP/1.0 200 OK\r\n\r\nrest"), 1s).status,
              SocketSendStatus::ok);
    auto line_done = [](std::string_view t) { return t.find('\n') != std::string_view::npos; };
    // Only the first 17 characters, the status line with its line break, are compared, because the
    // answer may already hold bytes that arrived behind that line.
    std::string answer = ours.read_answer(512, 2s, line_done);
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n");

    peer.close();  // idle peer closes: seen without sending anything
    std::string rest;
    // Collects what read_answer left behind. A close also makes the socket readable, and receive
    // then reports it. Joining both parts must give the sent text exactly, wherever the split
    // fell, so no byte may be lost or doubled.
    while (ours.wait_readable(2s) == WaitStatus::ready) {
        Socket::Received got = ours.receive(buffer);
        if (got.closed) break;
        rest.append(buffer, got.bytes);
    }
    EXPECT_EQ(answer + rest, "HTTP/1.0 200 OK\r\n\r\nrest");
    EXPECT_TRUE(ours.receive(buffer).closed);
}

TEST(Socket, SendGivesUpOnAStalledPeerOrAWakeUp) {
    auto pair = make_socket_pair();
    ASSERT_TRUE(pair);
    auto& [ours, peer] = *pair;  // the peer never reads
    const std::string chunk(1 << 20, 'x');
    SendResult result;
    std::size_t total = 0;
    auto before = Clock::now();
    do {
        result = ours.send(chunk, 200ms);
        // The stalled call counts too, since part of a chunk can go out before send gives up. The
        // 20 s bound keeps the loop finite if no stall ever comes.
        total += result.sent;
    } while (result.status == SocketSendStatus::ok && Clock::now() - before < 20s);
    EXPECT_EQ(result.status, SocketSendStatus::stalled);
    EXPECT_GT(total, 0u);

    WakeEvent wake;
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        wake.set();
    });
    before = Clock::now();
    // This relies on the loop above having filled the buffers: with no room left and a peer that
    // never reads, only the event can end the call well before 30 s.
    EXPECT_EQ(ours.send(chunk, 30s, &wake).status, SocketSendStatus::woken);
    EXPECT_LT(Clock::now() - before, 10s);
    waker.join();
    EXPECT_EQ(ours.wait_readable(30s, &wake), WaitStatus::woken);

    peer.close();
    do {
        // Sent without the event, which is still set. The loop allows for sends that succeed
        // before the close is noticed.
        result = ours.send(chunk, 5s);
    } while (result.status == SocketSendStatus::ok);
    EXPECT_EQ(result.status, SocketSendStatus::failed);  // not a signal
}

TEST(Socket, PeerWindowShutsWhileThePeerDoesNotReadAndMovesWhenItDoes) {
    // Port 0 lets the system pick a free port, which local_port then reports for the connect
    // below.
    auto listening = Socket::listen_loopback(0);
    ASSERT_TRUE(std::holds_alternative<Socket>(listening));
    Socket& listener = std::get<Socket>(listening);
    auto connected = Socket::connect_any("127.0.0.1", std::to_string(listener.local_port()), 5s);
    ASSERT_TRUE(std::holds_alternative<Socket>(connected));
    Socket& ours = std::get<Socket>(connected);
    // One thread is enough for both sides: the system completes the connection while it waits in
    // the listener's queue, before accept is called.
    std::optional<Socket> peer = listener.accept(5s);
    ASSERT_TRUE(peer);
    const std::optional<PeerWindow> opened = ours.peer_window();
    ASSERT_TRUE(opened);
    EXPECT_GT(opened->edge, opened->acked);
    EXPECT_FALSE(opened->shut);

    const std::string chunk(4096, 'x');
    std::uint64_t total = 0;
    SendResult result;
    // Small chunks fill the buffers on both sides until a send stalls. The cap of 1 GiB only keeps
    // the loop finite; reaching it with status ok fails the assertion that follows.
    do {
        result = ours.send(chunk, 300ms);
        total += result.sent;
    } while (result.status == SocketSendStatus::ok && total < (1u << 30));
    ASSERT_EQ(result.status, SocketSendStatus::stalled);
    const std::optional<PeerWindow> full = ours.peer_window();
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->shut);
    EXPECT_GT(full->acked, 0u);
    EXPECT_LT(full->acked, total);  // the rest waits in our own buffer
    EXPECT_GE(full->edge, full->acked);

    // The peer reads: its window opens again, and what waited goes out.
    char buffer[65536];
    std::optional<PeerWindow> after;
    const auto deadline = Clock::now() + 10s;
    // Goes on while either the edge or the acknowledged count has not moved, so both must advance
    // past their values at the stall. A missing window ends the loop early and is caught by the
    // assertion after it.
    do {
        while (peer->receive(buffer).bytes > 0) {
        }
        std::this_thread::sleep_for(10ms);
        after = ours.peer_window();
    } while (after && (after->edge <= full->edge || after->acked <= full->acked) &&
             Clock::now() < deadline);
    ASSERT_TRUE(after);
    EXPECT_GT(after->edge, full->edge);
    EXPECT_GT(after->acked, full->acked);
}

TEST(Socket, ConnectionFailuresGiveThePlatformText) {
    auto refused = Socket::connect_any("127.0.0.1", "1", 2s);
    ASSERT_TRUE(std::holds_alternative<NetError>(refused));
    EXPECT_FALSE(std::get<NetError>(refused).text.empty());
    auto resolved = resolve_tcp("127.0.0.1", "8000");
    ASSERT_TRUE(std::holds_alternative<std::vector<SocketAddress>>(resolved));
    EXPECT_EQ(std::get<std::vector<SocketAddress>>(resolved).size(), 1u);
    // The .invalid top-level domain is reserved and never resolves, so the failure does not depend
    // on the network.
    EXPECT_TRUE(std::holds_alternative<NetError>(resolve_tcp("no such host.invalid", "80")));
}

std::string output_of(const std::string& program, const std::vector<std::string>& args) {
    auto started = ChildProcess::start(program, args);
    if (!std::holds_alternative<ChildProcess>(started)) return "(not started)";
    ChildProcess& child = std::get<ChildProcess>(started);
    // Gives the child end of file on its input at once, so a program that reads it does not wait
    // for more.
    child.take_input().close();
    return read_all(child.output());
}

TEST(ChildProcess, ArgumentsPassVerbatimAndNoOtherHandleIsInherited) {
    // printf repeats its format for each argument, so every one ends in a bar: "a b" gives "a b|"
    // and the empty one a lone "|". A split, dropped or shell-expanded argument would change the
    // text.
    EXPECT_EQ(output_of("printf", {"%s|", "a b", "", "c;d $HOME", "'q'"}), "a b||c;d $HOME|'q'|");

    // Whatever the test runner left open to us may reach the child too; none
    // of our pipe ends may, or they would keep pipes from reaching end of file.
    std::set<std::string> before;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        before.insert(entry.path().filename().string());
    }
    // cat waits for input, so this process holds its pipe ends while ls starts. Any end that
    // leaked into ls would show up in the listing.
    auto first = ChildProcess::start("cat", {});  // its three ends stay open meanwhile
    ASSERT_TRUE(std::holds_alternative<ChildProcess>(first));
    std::istringstream listing(output_of("ls", {"/proc/self/fd"}));
    // The failure message below reads the first element only when the check fails, and then the
    // set has at least two.
    std::set<std::string> extra;
    for (std::string fd; std::getline(listing, fd);) {
        if (!before.count(fd)) extra.insert(fd);
    }
    // Only the descriptor ls opened to list the folder may be new.
    EXPECT_LE(extra.size(), 1u) << *extra.begin();
}

TEST(ChildProcess, InputOutputErrorsAndKill) {
    auto started = ChildProcess::start("sh", {"-c", "cat; echo done >&2"});
    ASSERT_TRUE(std::holds_alternative<ChildProcess>(started));
    ChildProcess child = std::move(std::get<ChildProcess>(started));
    PipeWriter input = child.take_input();
    PipeReader errors = child.take_errors();
    ASSERT_TRUE(input.write_all("pcm", 3));
    // cat ends only at end of file, and the shell runs echo after it. With the input left open,
    // the output read would time out after "pcm" and the errors would come back empty.
    input.close();
    EXPECT_EQ(read_all(child.output()), "pcm");
    EXPECT_EQ(read_all(errors), "done\n");

    auto sleeper = ChildProcess::start("sleep", {"30"});
    ASSERT_TRUE(std::holds_alternative<ChildProcess>(sleeper));
    ChildProcess& s = std::get<ChildProcess>(sleeper);
    char buffer[8];
    EXPECT_EQ(s.read_output(buffer, 30ms).status, ReadStatus::timeout);
    auto before = Clock::now();
    s.kill();
    // Nothing waits between the two calls, so the child must already count as ended when kill
    // returns.
    EXPECT_FALSE(s.running());
    EXPECT_EQ(s.read_output(buffer, 5s).status, ReadStatus::end);
    EXPECT_LT(Clock::now() - before, 5s);

    // A program that cannot be run is reported by start itself, not by a child that starts and
    // then exits.
    auto missing = ChildProcess::start("/nonexistent/program", {});
    ASSERT_TRUE(std::holds_alternative<StartError>(missing));
    EXPECT_EQ(std::get<StartError>(missing).text, "No such file or directory");
}

TEST(Files, ReadsOnlyRegularFilesAndReplacesWhole) {
    auto dir = std::filesystem::temp_directory_path() /
               ("kestrova-files-" + std::to_string(Clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    auto file = dir / "a.txt";
    ASSERT_TRUE(replace_file(file, "first"));
    ASSERT_TRUE(replace_file(file, "second"));
    EXPECT_EQ(read_regular_file(file, 100), "second");
    // "second" has 6 bytes, so a limit of 5 refuses the file as a whole instead of returning its
    // first 5 bytes.
    EXPECT_EQ(read_regular_file(file, 5), std::nullopt);  // larger than allowed
    EXPECT_EQ(read_regular_file(dir, 100), std::nullopt);
    EXPECT_EQ(read_regular_file(dir / "missing", 100), std::nullopt);
    // The empty braces stand for the end iterator. After two replacements only a.txt may be there;
    // a leftover temporary file would raise the count to 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no leftovers
    EXPECT_FALSE(replace_file(dir / "no-folder" / "b.txt", "x"));
    std::filesystem::remove_all(dir);
}

TEST(AddressWait, TimedWaitEndsOnTheChangeOrAtTheLimit) {
    std::atomic<uint32_t> word{0};
    auto before = Clock::now();
    EXPECT_FALSE(wait_on_address_for(word, 0, 50ms));
    // Allows 10 ms less than the 50 ms asked for, so slight timer differences do not fail the
    // test.
    EXPECT_GE(Clock::now() - before, 40ms);
    EXPECT_TRUE(wait_on_address_for(word, 1, 10s));  // not equal: returns at once

    std::thread changer([&] {
        std::this_thread::sleep_for(30ms);
        // The store must come before the wake: a waiter woken first could still read 0 and go back
        // to sleep for up to 10 s.
        word.store(1);
        wake_all_on_address(word);
    });
    // The loop below checks the word again after each return, so an early return does no harm.
    // Ending within 5 s shows that the change, not the 10 s limit, finished the wait.
    before = Clock::now();
    while (word.load() == 0) wait_on_address_for(word, 0, 10s);
    EXPECT_LT(Clock::now() - before, 5s);
    changer.join();
}

}  // namespace
}  // namespace kestrova
