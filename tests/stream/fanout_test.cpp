// One encoder stream to several outputs: the per-output queue, the fan-out
// with outputs that freeze, fail and come back, and the recording's files.
// The streams are small Ogg streams built here, page by page, so each
// assertion can name the pages an output must have got.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "stream/clean_points.h"
#include "stream/fanout_output.h"
#include "stream/output_queue.h"
#include "stream/recording.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 20s;

// An Ogg page holding one packet (or the rest of one, when `continued`).
std::string ogg_page(std::uint8_t flags, std::uint32_t serial, std::uint32_t sequence,
                     const std::string& body) {
    std::string page = "OggS";
    page += '\0';
    page += static_cast<char>(flags);
    const std::uint64_t granule = sequence * 960ull;
    for (int i = 0; i < 8; ++i) page += static_cast<char>((granule >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) page += static_cast<char>((serial >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) page += static_cast<char>((sequence >> (8 * i)) & 0xFF);
    page += std::string(4, '\0');
    page += '\x01';
    page += static_cast<char>(body.size());  // below 255: the packet ends here
    page += body;
    const std::uint32_t crc = ogg_page_crc(page);
    for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    return page;
}

// An Opus-like chained stream: its two header pages and `count` audio pages
// whose bodies name them ("s1 p3"); the pages in `continued` begin with the
// rest of a packet, and those in `marked` carry `mark`.
struct FakeStream {
    std::string header;
    std::vector<std::string> pages;
};

FakeStream fake_stream(std::uint32_t serial, int count, const std::set<int>& continued = {},
                       const std::map<int, std::string>& marked = {}) {
    FakeStream s;
    s.header = ogg_page(0x02, serial, 0, "OpusHead\x01\x02\x38\x01\x80\xBB\0\0\0\0\0") +
               ogg_page(0, serial, 1, "OpusTags stream " + std::to_string(serial));
    for (int i = 0; i < count; ++i) {
        std::string body = "s" + std::to_string(serial) + " p" + std::to_string(i) + " ";
        if (auto m = marked.find(i); m != marked.end()) body += m->second;
        body.resize(200, '.');
        s.pages.push_back(ogg_page(continued.count(i) ? 0x01 : 0, serial,
                                   static_cast<std::uint32_t>(2 + i), body));
    }
    return s;
}

std::string pages(const FakeStream& s, int from, int to) {  // [from, to)
    std::string all;
    for (int i = from; i < to; ++i) all += s.pages[static_cast<std::size_t>(i)];
    return all;
}

// Sends in pieces that cut across pages, as the encoder's reads do.
void send_split(EncodedOutput& output, const std::string& data) {
    for (std::size_t at = 0, piece = 1; at < data.size();
         at += piece, piece = piece * 7 % 311 + 1) {
        ASSERT_TRUE(output.send(
            std::span<const char>(data.data() + at, std::min(piece, data.size() - at))));
    }
}

// What a file holds now (empty when it is not there).
std::string read_file(const std::filesystem::path& path) {
    return read_regular_file(path, std::size_t{1} << 24).value_or("");
}

TEST(OutputQueue, FallingBehindDropsTheBacklogAndResumesAtACleanUnit) {
    const auto unit = [](char c, bool clean) {
        return EncodedUnit{std::make_shared<const std::string>(300, c), clean, nullptr};
    };
    OutputQueue queue(1000);
    // A queue starts at a clean unit; three units fit, the fourth does not.
    for (auto [c, clean] : {std::pair{'x', false},
                            {'a', true},
                            {'b', false},
                            {'c', true},
                            {'d', false},
                            {'e', false},
                            {'f', true},
                            {'g', false}}) {
        queue.push(unit(c, clean));
    }
    EXPECT_EQ(queue.drops(), 1u);
    std::string got;
    while (auto u = queue.pop(0ms)) got += u->bytes->front();
    EXPECT_EQ(got, "fg");

    // A restart (a new connection) drops what is queued and waits for a
    // clean unit too; a closed queue gives out the rest, then ends.
    queue.push(unit('h', true));
    queue.restart();
    queue.push(unit('i', false));
    queue.push(unit('j', true));
    queue.close();
    queue.push(unit('k', true));
    EXPECT_EQ(queue.pop(kLimit)->bytes->front(), 'j');
    EXPECT_FALSE(queue.pop(kLimit).has_value());
    EXPECT_TRUE(queue.wait_closed(0ms));
}

// An output that records what each of its connections got. A gated one
// waits in every write until the gate opens (never: a frozen server), or
// until it is interrupted.
class FakeSink : public FanoutSink {
  public:
    explicit FakeSink(bool gated = false, std::size_t piece = 0) : gated_(gated), piece_(piece) {}

    bool begin() override {
        std::lock_guard lock(mutex_);
        connections_.emplace_back();
        return true;
    }
    bool write(std::span<const char> bytes) override {
        std::unique_lock lock(mutex_);
        stuck_ = gated_ && !gate_open_;
        changed_.wait(lock, [&] { return !gated_ || gate_open_ || interrupted_; });
        if (gated_ && !gate_open_) return false;
        connections_.back().append(bytes.data(), bytes.size());
        writes_.push_back(bytes.size());
        return true;
    }
    void end() override {}
    std::chrono::milliseconds retry_wait() const override { return 10ms; }
    std::size_t preferred_piece() override { return piece_; }
    void interrupt() override {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
        changed_.notify_all();
    }
    void open_gate() {
        std::lock_guard lock(mutex_);
        gate_open_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    // Whether a write has come to the closed gate.
    bool stuck() const {
        std::lock_guard lock(mutex_);
        return stuck_;
    }
    // The size of each write, in order.
    std::vector<std::size_t> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

  private:
    const bool gated_;
    const std::size_t piece_;
    std::vector<std::size_t> writes_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> connections_;
    bool gate_open_ = false;
    bool stuck_ = false;
    bool interrupted_ = false;
};

TEST(Fanout, AFrozenOutputHoldsUpNeitherTheEncoderNorTheOthers) {
    auto frozen = std::make_shared<FakeSink>(true);  // its gate never opens
    auto first = std::make_shared<FakeSink>();
    auto second = std::make_shared<FakeSink>();
    FanoutOutput fanout(AudioCodec::Opus, make_stop_flag(), {frozen, first, second});
    ASSERT_TRUE(test::wait_until(
        [&] { return first->connections().size() == 1 && second->connections().size() == 1; },
        kLimit));

    const FakeStream stream = fake_stream(1, 60);
    const std::string all = stream.header + pages(stream, 0, 60);
    send_split(fanout, all);  // returns although one output never takes a byte
    for (const auto& sink : {first, second}) {
        EXPECT_TRUE(
            test::wait_until([&] { return sink->connections() == std::vector{all}; }, kLimit));
    }
    fanout.stop();  // interrupts the frozen write and joins every thread
    EXPECT_FALSE(fanout.send(std::span<const char>(all.data(), 10)));
    EXPECT_FALSE(fanout.still_open());
    EXPECT_EQ(frozen->connections().size(), 1u);
}

TEST(Fanout, AnOutputThatFallsBehindDropsItsOwnBacklogAndNoOneElses) {
    auto slow = std::make_shared<FakeSink>(true);
    auto fast = std::make_shared<FakeSink>();
    // Room for about eight pages of 228 bytes.
    FanoutOutput fanout(AudioCodec::Opus, make_stop_flag(), {slow, fast}, 2048);
    ASSERT_TRUE(test::wait_until(
        [&] { return slow->connections().size() == 1 && fast->connections().size() == 1; },
        kLimit));

    // Pages go out one at a time, each once the fast output has it, while
    // the slow one is stuck in its first write.
    const FakeStream s = fake_stream(1, 40, {33, 34});  // where the fourth drop falls
    send_split(fanout, s.header + s.pages[0]);
    ASSERT_TRUE(test::wait_until([&] { return slow->stuck(); }, kLimit));
    for (int i = 1; i < 40; ++i) {
        send_split(fanout, s.pages[static_cast<std::size_t>(i)]);
        ASSERT_TRUE(test::wait_until(
            [&] { return fast->connections()[0] == s.header + pages(s, 0, i + 1); }, kLimit));
    }
    EXPECT_EQ(fanout.drops(0), 4u);  // at pages 9, 17, 25 and 33
    EXPECT_EQ(fanout.drops(1), 0u);

    // Once it moves, it writes the page it was stuck on, then what it kept
    // since its last drop: a clean page and everything after it.
    slow->open_gate();
    ASSERT_TRUE(
        test::wait_until([&] { return slow->connections()[0].ends_with(s.pages[39]); }, kLimit));
    const std::string got = slow->connections()[0];
    ASSERT_TRUE(got.starts_with(s.header + s.pages[0]));
    const std::string rest = got.substr(s.header.size() + s.pages[0].size());
    int resumed_at = -1;
    for (int k = 1; k < 40; ++k) {
        if (rest == pages(s, k, 40)) resumed_at = k;
    }
    EXPECT_EQ(resumed_at, 35) << "not at the first clean page after the last drop";
    EXPECT_EQ(slow->connections().size(), 1u);  // the connection itself stays
}

TEST(Fanout, SmallUnitsAreGatheredIntoTheOutputsPieceLosingNothing) {
    // A server whose window counts in large units sees a stopped reader only
    // when each write is larger than its unit: 228-byte pages go out as
    // pieces of at least 4 KiB. With no time limit to speak of, only the
    // stop sends the last, smaller piece.
    auto server = std::make_shared<FakeSink>(false, 4096);
    auto recorder = std::make_shared<FakeSink>();
    FanoutOutput fanout(AudioCodec::Opus, make_stop_flag(), {server, recorder}, kOutputQueueBytes,
                        std::chrono::hours(1));
    ASSERT_TRUE(test::wait_until(
        [&] { return server->connections().size() == 1 && recorder->connections().size() == 1; },
        kLimit));
    const FakeStream s = fake_stream(1, 100);
    const std::string all = s.header + pages(s, 0, 100);
    send_split(fanout, all);
    ASSERT_TRUE(
        test::wait_until([&] { return recorder->connections() == std::vector{all}; }, kLimit));
    fanout.stop();
    EXPECT_EQ(server->connections(), std::vector{all});
    std::vector<std::size_t> writes = server->writes();
    ASSERT_GE(writes.size(), 3u);  // the header, full pieces, the rest
    writes.pop_back();
    for (std::size_t i = 1; i < writes.size(); ++i) EXPECT_GE(writes[i], 4096u) << "write " << i;

    // With the usual limit, the last piece goes out without a stop.
    auto waiting = std::make_shared<FakeSink>(false, 1 << 20);
    FanoutOutput limited(AudioCodec::Opus, make_stop_flag(), {waiting});
    ASSERT_TRUE(test::wait_until([&] { return waiting->connections().size() == 1; }, kLimit));
    send_split(limited, all);
    EXPECT_TRUE(
        test::wait_until([&] { return waiting->connections() == std::vector{all}; }, kLimit));
}

// A connection given by a fake login: it keeps what it was sent, and fails at
// the first chunk that carries a mark from `poison` (taking the mark out).
struct FakeServer {
    std::mutex mutex;
    std::vector<int> attempts;
    std::vector<std::string> connections;
    std::set<std::string> poison;
    int refuse_first = 0;

    class Connection : public EncodedOutput {
      public:
        Connection(FakeServer& server, std::size_t index) : server_(server), index_(index) {}
        void stream_begins(std::string_view) override {}
        bool send(std::span<const char> data) override {
            std::lock_guard lock(server_.mutex);
            const std::string_view chunk(data.data(), data.size());
            for (const std::string& mark : server_.poison) {
                if (chunk.find(mark) != std::string_view::npos) {
                    server_.poison.erase(mark);
                    return false;
                }
            }
            server_.connections[index_] += chunk;
            return true;
        }
        bool still_open() override { return true; }

      private:
        FakeServer& server_;
        std::size_t index_;
    };

    ServerSink::Login login() {
        return [this](int attempt) -> std::unique_ptr<EncodedOutput> {
            std::lock_guard lock(mutex);
            attempts.push_back(attempt);
            if (static_cast<int>(attempts.size()) <= refuse_first) return nullptr;
            connections.emplace_back();
            return std::make_unique<Connection>(*this, connections.size() - 1);
        };
    }
    // Whether connection `n` (from 1) has been made and has got `sent`.
    bool has(std::size_t n, const std::string& sent) {
        std::lock_guard lock(mutex);
        return connections.size() >= n && connections[n - 1] == sent;
    }
};

TEST(Fanout, AServerThatFailsComesBackAtACleanPageWithTheHeaderFirst) {
    FakeServer server;
    server.refuse_first = 2;
    server.poison = {"boom1", "boom2"};
    auto sink = std::make_shared<ServerSink>(server.login(), 10ms);
    auto recorder = std::make_shared<FakeSink>();
    StopFlag stop = make_stop_flag();
    FanoutOutput fanout(AudioCodec::Opus, stop, {sink, recorder});

    // Two refused logins, each 10 ms apart, then a connection. The marked
    // page is the last one sent, so nothing follows the failure before the
    // test has seen the connection made again.
    ASSERT_TRUE(test::wait_until([&] { return server.has(1, ""); }, kLimit));
    const FakeStream one = fake_stream(1, 20, {10}, {{9, "boom1"}});
    send_split(fanout, one.header + pages(one, 0, 10));
    EXPECT_TRUE(
        test::wait_until([&] { return server.has(1, one.header + pages(one, 0, 9)); }, kLimit));

    // The connection made again starts with the header, then the first page
    // that does not continue a packet.
    ASSERT_TRUE(test::wait_until([&] { return server.has(2, ""); }, kLimit));
    send_split(fanout, pages(one, 10, 20));
    EXPECT_TRUE(
        test::wait_until([&] { return server.has(2, one.header + pages(one, 11, 20)); }, kLimit));

    // A new chained stream: an open connection gets its header inline; the
    // next connection gets the new header, not the first one.
    const FakeStream two = fake_stream(2, 12, {}, {{5, "boom2"}});
    send_split(fanout, two.header + pages(two, 0, 6));
    ASSERT_TRUE(test::wait_until([&] { return server.has(3, ""); }, kLimit));
    send_split(fanout, pages(two, 6, 12));
    EXPECT_TRUE(
        test::wait_until([&] { return server.has(3, two.header + pages(two, 6, 12)); }, kLimit));
    {
        std::lock_guard lock(server.mutex);
        EXPECT_EQ(server.connections[1],
                  one.header + pages(one, 11, 20) + two.header + pages(two, 0, 5));
        // Attempts count from 1 again after each connection that worked.
        EXPECT_EQ(server.attempts, (std::vector<int>{1, 2, 3, 1, 1}));
    }
    // The other output saw every byte, the failures notwithstanding.
    EXPECT_TRUE(test::wait_until(
        [&] {
            return recorder->connections() ==
                   std::vector{one.header + pages(one, 0, 20) + two.header + pages(two, 0, 12)};
        },
        kLimit));

    // After a stop, a failed connection is not made again.
    stop->store(true);
    {
        std::lock_guard lock(server.mutex);
        server.poison = {"boom3"};
    }
    const FakeStream three = fake_stream(3, 2, {}, {{0, "boom3"}});
    send_split(fanout, three.header + pages(three, 0, 2));
    ASSERT_TRUE(test::wait_until([&] { return !sink->connected(); }, kLimit));
    std::this_thread::sleep_for(100ms);  // ten retry waits: a retry would have come
    fanout.stop();
    std::lock_guard lock(server.mutex);
    EXPECT_EQ(server.attempts.size(), 5u);
}

// A clock the test sets.
class TestClock {
  public:
    explicit TestClock(LocalTime now) : now_(now) {}
    void set(LocalTime now) {
        std::lock_guard lock(mutex_);
        now_ = now;
    }
    RecordingSink::Clock clock() {
        return [this] {
            std::lock_guard lock(mutex_);
            return now_;
        };
    }

  private:
    std::mutex mutex_;
    LocalTime now_;
};

TEST(Recording, FilesNeverReplaceOthersAndTurnOnTheHourAtACleanPage) {
    const std::filesystem::path folder = test::make_temp_folder("kestrova-recording-");
    TestClock clock({2026, 12, 18, 14, 59, 58});
    std::ofstream(folder / "2026-12-18_14-59-58.opus") << "old";
    auto sink = std::make_shared<RecordingSink>(folder, AudioCodec::Opus, clock.clock(), 10ms);
    FanoutOutput fanout(AudioCodec::Opus, make_stop_flag(), {sink});

    const std::string first_name = "2026-12-18_14-59-58-1.opus";
    ASSERT_TRUE(test::wait_until(
        [&] { return recording_status_text(sink->status()) == "Grabando: " + first_name; },
        kLimit));
    const FakeStream s = fake_stream(1, 10, {5});
    send_split(fanout, s.header + pages(s, 0, 5));
    EXPECT_TRUE(test::wait_until(
        [&] { return read_file(folder / first_name) == s.header + pages(s, 0, 5); }, kLimit));

    // Page 5 goes on a packet from page 4, so the old file takes it; the new
    // hour's file opens with page 6, after the header.
    clock.set({2026, 12, 18, 15, 0, 0});
    send_split(fanout, pages(s, 5, 10));
    const std::string second_name = "2026-12-18_15-00-00.opus";
    EXPECT_TRUE(test::wait_until(
        [&] { return read_file(folder / second_name) == s.header + pages(s, 6, 10); }, kLimit));
    EXPECT_EQ(read_file(folder / first_name), s.header + pages(s, 0, 6));
    EXPECT_EQ(read_file(folder / "2026-12-18_14-59-58.opus"), "old");
    EXPECT_EQ(recording_status_text(sink->status()), "Grabando: " + second_name);
    fanout.stop();
    EXPECT_EQ(sink->status().state, RecordingState::Idle);
    std::filesystem::remove_all(folder);
}

TEST(Recording, AMissingFolderShowsAndRecordingResumesWhenItIsBack) {
    const std::filesystem::path parent = test::make_temp_folder("kestrova-recording-");
    const std::filesystem::path folder = parent / "grabaciones";
    TestClock clock({2026, 1, 2, 3, 4, 5});
    RecordingSink sink(folder, AudioCodec::Mp3, clock.clock());
    EXPECT_FALSE(sink.begin());
    EXPECT_EQ(recording_status_text(sink.status()), "Grabación: carpeta no encontrada");

    std::filesystem::create_directory(folder);
    ASSERT_TRUE(sink.begin());
    EXPECT_EQ(recording_status_text(sink.status()), "Grabando: 2026-01-02_03-04-05.mp3");
    EXPECT_TRUE(sink.write(std::span<const char>("abc", 3)));
#ifndef _WIN32
    // Linux lets the folder go with the file open; the next write sees it.
    std::filesystem::remove_all(folder);
    EXPECT_FALSE(sink.write(std::span<const char>("def", 3)));
    EXPECT_EQ(recording_status_text(sink.status()), "Grabación: carpeta no encontrada");
#endif
    sink.end();
    std::filesystem::remove_all(parent);
}

TEST(Recording, NamesByCodec) {
    const LocalTime at{2026, 12, 18, 14, 0, 0};
    const std::pair<AudioCodec, const char*> cases[] = {
        {AudioCodec::Opus, "2026-12-18_14-00-00.opus"},
        {AudioCodec::Mp3, "2026-12-18_14-00-00.mp3"},
        {AudioCodec::Aac, "2026-12-18_14-00-00.aac"},
        {AudioCodec::Ac3, "2026-12-18_14-00-00.ac3"},
        {AudioCodec::Ac3Plus, "2026-12-18_14-00-00.eac3"}};
    for (const auto& [codec, name] : cases) EXPECT_EQ(recording_file_name(at, codec), name);
    EXPECT_EQ(recording_file_name(at, AudioCodec::Mp3, 2), "2026-12-18_14-00-00-2.mp3");
}

#ifndef _WIN32
// In a child process with its own mount namespace, a 64 KiB memory file
// system stands for a disk that fills up.
TEST(Recording, AFullDiskShowsAndIsNeverThrownAtTheEncoder) {
    const std::filesystem::path folder = test::make_temp_folder("kestrova-full-disk-");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool isolated = ::unshare(CLONE_NEWNS) == 0 &&
                              ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                              ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") == 0;
        if (!isolated) ::_exit(77);
        RecordingSink sink(folder, AudioCodec::Aac, [] { return LocalTime{2026, 5, 6, 7, 8, 9}; });
        if (!sink.begin()) ::_exit(2);
        const std::string block(4096, 'a');
        int writes = 0;
        while (writes < 100 && sink.write(block)) ++writes;
        ::_exit(writes < 100 && recording_status_text(sink.status()) == "Grabación: disco lleno"
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a small file system";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace kestrova
