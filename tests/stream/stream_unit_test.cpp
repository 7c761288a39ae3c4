// Pure pieces of the stream module: command lines, dither, texts, encoders
// of titles and credentials.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/pipe.h"
#include "platform/user_dirs.h"
#include "stream/encoder.h"
#include "stream/encoder_run.h"
#include "stream/metadata.h"
#include "stream/stall_watch.h"
#include "stream/stream_worker.h"
#include "support/stream_helpers.h"
#include "support/temp_folder.h"
#include "support/test_thread.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The output layout option by the FFmpeg each platform's program runs with.
#ifdef _WIN32
std::string resample(const std::string& layout) {
    return "aresample=osr=48000:ocl=" + layout;
}
#else
std::string resample(const std::string& layout) {
    return "aresample=osr=48000:ochl=" + layout;
}
#endif

// Eleven elements, indexes 0 to 10, ending in "-c:a", so a tail must begin with the encoder's name
// at index 11. The index-based cases further down count from here: the device channels sit at 5
// and the resample filter at 9. Adding or removing an element shifts them all.
const Args kHead = {
    "-f", "s16le", "-ar", "44100", "-ac", "2", "-i", "pipe:0", "-af", resample("stereo"), "-c:a"};

// Both lists are taken by value, so the insertion works on a copy and kHead stays intact for the
// next row of the table.
Args with_head(Args tail, Args head = kHead) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Compares whole lists, so an option of one codec that leaks into another's command line fails as
// surely as a missing one. The lengths are the head's 11 plus the tail: MP3 has 8 more and makes
// 19, AAC has 12 more and makes 23, Opus has 14 more and makes 25.
TEST(EncoderArgs, EveryCodecGetsItsCommandLine) {
    // One set of values serves every codec. The AAC coder and cutoff and the Opus VBR flag are set
    // even for MP3, whose expected list must show none of them.
    EncoderParams base;
    base.device_sample_rate = 44100;
    base.device_channels = 2;
    base.sample_rate = 48000;
    base.channels = 2;
    base.bitrate = 128;
    base.mp3_quality = 2;
    base.aac_coder = "twoloop";
    base.aac_cutoff = 18000;
    base.opus_vbr = true;
    struct Case {
        AudioCodec codec;
        size_t length;  // of the whole list, head included
        Args args;
    };
    const Case cases[] = {
        {AudioCodec::Mp3, 19,
         with_head(
             {"libmp3lame", "-compression_level", "2", "-b:a", "128k", "-f", "mp3", "pipe:1"})},
        {AudioCodec::Aac, 23,
         with_head({"aac", "-b:a", "128k", "-aac_coder", "twoloop", "-cutoff", "18000",
                    "-profile:a", "aac_low", "-f", "adts", "pipe:1"})},
        {AudioCodec::Ac3, 19,
         with_head({"ac3", "-b:a", "128k", "-dialnorm", "-31", "-f", "ac3", "pipe:1"})},
        {AudioCodec::Ac3Plus, 19,
         with_head({"eac3", "-b:a", "128k", "-dialnorm", "-31", "-f", "eac3", "pipe:1"})},
        {AudioCodec::Opus, 25,
         with_head({"libopus", "-b:a", "128k", "-application", "audio", "-vbr", "on",
                    "-compression_level", "10", "-page_duration", "100000", "-f", "ogg",
                    "pipe:1"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(codec_display_name(c.codec));
        // The expected list is checked against its length first: an element
        // lost or doubled in the table would otherwise pass unseen if the
        // code had the same slip.
        ASSERT_EQ(c.args.size(), c.length);
        EncoderParams p = base;
        p.codec = c.codec;
        EXPECT_EQ(build_ffmpeg_args(p), c.args);
    }
}

// Checks single elements by position. Cases that set no codec rely on EncoderParams defaulting to
// Opus: its tail puts the bitrate at 13, the VBR value at 17 and "-page_duration" at 20. Without
// the page duration pair, "-f" moves from 22 to 20, which is what the one-second case looks for. A
// new default codec or a reordered tail breaks these indexes.
TEST(EncoderArgs, ValuesThatShapeTheList) {
    struct Case {
        const char* what;
        EncoderParams params;
        size_t index;
        std::string element;
    };
    // Starts from the struct's own defaults and changes one thing, so each case shows the effect
    // of that field alone.
    auto params = [](auto change) {
        EncoderParams p;
        change(p);
        return p;
    };
    // Only a channel count of 1 gives mono here; 0 and 6 both fall back to stereo. An empty AAC
    // coder still takes its place at index 15 as an empty argument, because dropping it would make
    // the option before it swallow the next one.
    const Case cases[] = {
        {"mono", params([](EncoderParams& p) { p.channels = 1; }), 9, resample("mono")},
        {"zero channels", params([](EncoderParams& p) { p.channels = 0; }), 9, resample("stereo")},
        {"six channels", params([](EncoderParams& p) { p.channels = 6; }), 9, resample("stereo")},
        {"vbr off", params([](EncoderParams& p) { p.opus_vbr = false; }), 17, "off"},
        // The encoder's own one-second pages: the list without the page duration.
        {"one-second pages", params([](EncoderParams& p) { p.ogg_one_second_pages = true; }), 20,
         "-f"},
        {"device format", params([](EncoderParams& p) { p.device_channels = 1; }), 5, "1"},
        {"empty coder", params([](EncoderParams& p) {
             p.codec = AudioCodec::Aac;
             p.aac_coder = "";
         }),
         15, ""},
        {"bitrate", params([](EncoderParams& p) { p.bitrate = 96; }), 13, "96k"},
    };
    for (const Case& c : cases) {
        Args args = build_ffmpeg_args(c.params);
        // Must stop the test instead of merely noting the failure, since the next line would read
        // past the end of a list that came out too short.
        ASSERT_GT(args.size(), c.index) << c.what;
        EXPECT_EQ(args[c.index], c.element) << c.what;
    }
}

TEST(EncoderArgs, CodecConstantsAndLogLine) {
    struct Case {
        AudioCodec codec;
        const char* content_type;
        const char* display;
    };
    const Case cases[] = {{AudioCodec::Mp3, "audio/mpeg", "FFmpeg (MP3)"},
                          {AudioCodec::Aac, "audio/aac", "FFmpeg (AAC)"},
                          {AudioCodec::Ac3, "audio/ac3", "FFmpeg (AC-3)"},
                          {AudioCodec::Ac3Plus, "audio/eac3", "FFmpeg (E-AC-3)"},
                          {AudioCodec::Opus, "application/ogg", "FFmpeg (Opus)"}};
    for (const Case& c : cases) {
        EXPECT_STREQ(codec_content_type(c.codec), c.content_type);
        EXPECT_STREQ(codec_display_name(c.codec), c.display);
    }
    // The codec is left unset because the log line does not mention it. Device and output values
    // differ (44100 and 48000, 2 and 1 channels), so swapping the two halves would show.
    EncoderParams p;
    p.device_sample_rate = 44100;
    p.device_channels = 2;
    p.sample_rate = 48000;
    p.channels = 1;
    p.bitrate = 96;
    EXPECT_EQ(encoder_log_line(p), "[Encoder] Device: 44100Hz 2ch → Output: 48000Hz 1ch 96kbps\n");
}

// The program may be installed in a folder whose name is not ASCII (the
// operator's own programs folder): the path comes back as UTF-8 text.
TEST(FindFfmpeg, PrefersTheCopyBesideTheExecutable) {
    // The bare program name is the fallback, expected whenever no copy is found beside the
    // executable.
    const std::string ffmpeg = program_file_name("ffmpeg");
    auto dir = std::filesystem::temp_directory_path() /
               ("kestrova-find-" + std::to_string(::getpid())) / std::filesystem::path(u8"José");
    std::filesystem::create_directories(dir);
    // The folder exists but is still empty, so this covers the fallback before the file appears.
    // The same call after the file is created must return the full path.
    EXPECT_EQ(find_ffmpeg_beside(dir / "kestrova"), ffmpeg);
    // An empty file is enough: the search goes by the file's presence and does not run it.
    std::ofstream(dir / ffmpeg) << "";
    EXPECT_EQ(find_ffmpeg_beside(dir / "kestrova"), path_to_utf8(dir / ffmpeg));
    // An empty path and a bare name have no folder part to search, and both give the fallback.
    EXPECT_EQ(find_ffmpeg_beside(""), ffmpeg);
    EXPECT_EQ(find_ffmpeg_beside("kestrova"), ffmpeg);
    // The accented folder sits inside one named after the process id, so removing the parent
    // clears both levels.
    std::filesystem::remove_all(dir.parent_path());
    EXPECT_EQ(find_ffmpeg(), ffmpeg);  // the test program has none beside it
}

// The title file as the settings hold it (UTF-8 text), in a folder whose
// name is not ASCII.
TEST(TitleFile, IsReadFromAFolderNamedWithAccents) {
    const std::filesystem::path base = test::make_temp_folder("kestrova-title-");
    const std::filesystem::path file =
        base / std::filesystem::path(u8"Radio José") / std::filesystem::path(u8"título.txt");
    std::filesystem::create_directories(file.parent_path());
    // Binary mode keeps the line break a single byte on every platform. The title must come back
    // without it.
    std::ofstream(file, std::ios::binary) << "Canción - Artista\n";
    EXPECT_EQ(title_in_file(path_to_utf8(file)), "Canción - Artista");
    std::filesystem::remove_all(base);
}

// Pins the converter to exact output, so any change to the seed, the order of the random draws or
// the rounding shows here. The values are not plain rounding: 0.5 and -0.5 give 16383 and -16382,
// since each sample meets a different dither value.
TEST(Dither, ExactSequenceFromTheFixedSeed) {
    // Reference values computed independently (single-precision steps).
    const float in[] = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 0.25f, 1e-4f, -3e-5f};
    const int16_t expected[] = {0, 16383, -16382, 32766, -32767, 8192, 3, -1};
    int16_t out[8];
    DitherConverter dither;
    dither.convert(in, 8, out);
    EXPECT_EQ(std::vector<int16_t>(out, out + 8), std::vector<int16_t>(expected, expected + 8));

    // Split into blocks or not, and in a second converter: the same sequence.
    DitherConverter split, again;
    int16_t out_split[8], out_again[8];
    // The cut after three samples checks that the generator's state carries over between calls. A
    // converter that reseeded on each call would go wrong from the fourth sample on.
    split.convert(in, 3, out_split);
    split.convert(in + 3, 5, out_split + 3);
    // Run after the other converters have drawn their numbers, this one must still start from the
    // beginning, so the state has to belong to each object and not be shared.
    again.convert(in, 8, out_again);
    EXPECT_EQ(std::vector<int16_t>(out_split, out_split + 8), std::vector<int16_t>(out, out + 8));
    EXPECT_EQ(std::vector<int16_t>(out_again, out_again + 8), std::vector<int16_t>(out, out + 8));
}

TEST(Dither, FullScaleStaysInRangeAndSpecialValuesMap) {
    // Enough samples for the random dither to show both of its outcomes at full scale; with a
    // handful, the checks that a value is reached could fail by chance.
    const size_t n = 200000;
    struct Case {
        float x;
        int lowest, highest;            // nothing outside
        int reached_low, reached_high;  // and these are reached
    };
    const float inf = std::numeric_limits<float>::infinity();
    // -1.0 could give -32768 only at the very edge of the dither, which the
    // generator practically never draws.
    const Case cases[] = {{1.0f, 32766, 32767, 32766, 32767},
                          {-1.0f, -32768, -32766, -32767, -32766},
                          {2.5f, 32767, 32767, 32767, 32767},
                          {-2.5f, -32768, -32768, -32768, -32768},
                          {NAN, 0, 0, 0, 0},
                          {inf, 32767, 32767, 32767, 32767},
                          {-inf, -32768, -32768, -32768, -32768},
                          {0.0f, 0, 0, 0, 0}};
    // Each case uses a fresh converter, so its result does not depend on the order of the table.
    // Values beyond full scale and infinities must clip instead of wrapping round, NaN becomes 0,
    // and exact silence stays at 0 with no dither noise in it.
    for (const Case& c : cases) {
        std::vector<float> in(n, c.x);
        std::vector<int16_t> out(n);
        DitherConverter().convert(in.data(), n, out.data());
        auto [lo, hi] = std::minmax_element(out.begin(), out.end());
        // The first two checks bound the output and the last two demand spread within it. For 1.0
        // every sample must be 32766 or 32767 and both must occur; for -1.0 the lowest may be
        // -32768 or -32767, while the highest must be exactly -32766.
        EXPECT_GE(*lo, c.lowest) << c.x;
        EXPECT_LE(*hi, c.highest) << c.x;
        EXPECT_LE(*lo, c.reached_low) << c.x;
        EXPECT_GE(*hi, c.reached_high) << c.x;
    }
}

// What the log reader passes on when a child writes `input` and exits.
std::vector<std::string> logged_lines(const std::string& input) {
    auto pipe = make_pipe();
    EXPECT_TRUE(pipe);
    // The expectation above records the failure but does not stop the function, so this return
    // keeps the empty result from being dereferenced.
    if (!pipe) return {};
    // The writing needs its own thread because a pipe holds a limited amount. The progress report
    // test sends about 88,000 bytes, more than the usual 64 KiB of a Linux pipe, and a write from
    // this thread would block with nobody reading.
    std::thread writer([&] {
        pipe->writer.write_all(input.data(), input.size());
        // Closing the write end is what gives the reader its end of file; without it the call
        // below would not return.
        pipe->writer.close();
    });
    std::vector<std::string> lines;
    // Only the read end is moved out. The pipe object itself must outlive the writer thread, which
    // uses the other end by reference until the join.
    ffmpeg_log_reader(std::move(pipe->reader), [&](std::string_view l) { lines.emplace_back(l); });
    writer.join();
    return lines;
}

TEST(LogReader, LogsEachUtf8LineAndTheLastUnterminatedOne) {
    std::string long_line(10000, 'x');
    std::string input =
        "first line\r\nsegunda línea\n\xff\xfe not text\n" + long_line + "\n\nlast without newline";
    std::vector<std::string> lines = logged_lines(input);
    // Five lines come out of six. The one with bytes that are not UTF-8 is dropped whole, the
    // empty one is kept as a bare prefix, and the 10000-character one is under the length limit
    // and passes uncut. The last gains the line break it lacked.
    std::vector<std::string> expected = {"[FFmpeg] first line\n", "[FFmpeg] segunda línea\n",
                                         "[FFmpeg] " + long_line + "\n", "[FFmpeg] \n",
                                         "[FFmpeg] last without newline\n"};
    EXPECT_EQ(lines, expected);
}

// Another process may hold the write end long after the child is gone (the
// writer here stays open): once told, the reader passes on what the pipe
// holds, the last unended line included, and returns.
TEST(LogReader, EndsOnceTheChildIsGoneThoughThePipeStaysOpen) {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    // The 11 bytes are two complete lines of 4 and an unended "3%" with its carriage return. They
    // are in the pipe before the reader starts, so what it must pass on does not depend on timing.
    ASSERT_TRUE(pipe->writer.write_all("one\ntwo\n3%\r", 11));
    // Declared before the reader thread, as is the list of lines, because the thread refers to
    // both until it has been joined.
    WakeEvent child_gone;
    std::vector<std::string> lines;
    test::TestThread reader(
        [&, errors = std::move(pipe->reader)]() mutable {
            ffmpeg_log_reader(
                std::move(errors), [&](std::string_view l) { lines.emplace_back(l); }, &child_gone);
        },
        [&] { pipe->writer.close(); });  // ends a reader that missed the word
    // This may happen before the reader's first read. It must neither miss the signal nor, on
    // seeing it at once, skip what the pipe already holds.
    child_gone.set();
    EXPECT_TRUE(reader.wait_for(10s)) << "the reader waits for the end of file";
    reader.join();
    const std::vector<std::string> expected = {"[FFmpeg] one\n", "[FFmpeg] two\n", "[FFmpeg] 3%\n"};
    EXPECT_EQ(lines, expected);
}

// Covers both ways in which log output is shortened: progress reports replaced by later text, and
// a line longer than the limit.
TEST(LogReader, ProgressReportsEndAtCarriageReturnAndLongLinesAreCut) {
    // Progress reports end with a lone "\r": each is written over by what
    // follows, and only one with nothing after it is logged.
    std::string reports;
    for (int i = 1; i <= 1000; ++i) reports += "size=" + std::to_string(i) + "kB speed=1x    \r";
    // A line past the limit is cut at a character boundary: "x" puts the
    // limit inside a two-byte character.
    std::string long_line = "x";
    // One byte plus 20000 two-byte characters makes 40001 bytes, well past the limit of 16384.
    for (int i = 0; i < 20000; ++i) long_line += "é";
    // The reports come twice, followed once by an ordinary line and once by another report, and
    // vanish both times. The final report has nothing after it, so it is logged with its trailing
    // spaces and without the carriage return.
    const std::string input = "Stream mapping:\n" + reports + "Error while encoding\r\n" +
                              long_line + "\n" + reports + "size=9999kB    \r";
    const std::vector<std::string> lines = logged_lines(input);
    // The limit is 16 * 1024 = 16384 bytes. The "x" and 8191 two-byte characters fill 16383, and
    // the next byte would be half a character, so the cut falls one byte short and the ellipsis
    // follows.
    const std::string cut = long_line.substr(0, 16 * 1024 - 1) + "…";
    const std::vector<std::string> expected = {
        "[FFmpeg] Stream mapping:\n", "[FFmpeg] Error while encoding\n", "[FFmpeg] " + cut + "\n",
        "[FFmpeg] size=9999kB    \n"};
    EXPECT_EQ(lines, expected);
}

TEST(EncoderExits, OnlyEarlyExitsInARowMeanTheEncoderCannotRun) {
    using End = EncoderRunEnd;
    // The long run is derived from the class's own threshold, so the cases hold if that constant
    // changes, provided it stays above 200 ms.
    const std::chrono::milliseconds early = 200ms, settled = EncoderExits::kSettled + 1s;
    struct Run {
        End end;
        std::chrono::milliseconds ran;
    };
    struct Case {
        const char* what;
        std::vector<Run> runs;
        int gives_up_at;  // index of the run after which it gives up, -1: never
    };
    // Three early encoder exits in a row mean giving up. A settled run, however it ended, sets the
    // count back to zero, while an early lost connection leaves it alone: exit, lost connection,
    // exit, exit counts 1, 1, 2, 3 and gives up at index 3.
    const Case cases[] = {
        {"three early exits",
         {{End::EncoderEnded, early}, {End::EncoderEnded, early}, {End::EncoderEnded, early}},
         2},
        {"a run that worked starts the count again",
         {{End::EncoderEnded, early},
          {End::EncoderEnded, early},
          {End::EncoderEnded, settled},
          {End::EncoderEnded, early},
          {End::EncoderEnded, early}},
         -1},
        {"a lost connection after a while counts as working",
         {{End::EncoderEnded, early},
          {End::EncoderEnded, early},
          {End::OutputFailed, settled},
          {End::EncoderEnded, early},
          {End::EncoderEnded, early}},
         -1},
        {"an early lost connection neither counts nor clears",
         {{End::EncoderEnded, early},
          {End::OutputFailed, early},
          {End::EncoderEnded, early},
          {End::EncoderEnded, early}},
         3},
        {"an encoder that dies after working is always retried",
         {{End::EncoderEnded, settled},
          {End::EncoderEnded, settled},
          {End::EncoderEnded, settled},
          {End::EncoderEnded, settled}},
         -1},
    };
    for (const Case& c : cases) {
        EncoderExits exits;
        int gave_up = -1;
        // Stops at the first run that leads to giving up, so the index compared is the earliest
        // one and a verdict that comes too soon fails as well.
        for (size_t i = 0; i < c.runs.size() && gave_up < 0; ++i) {
            if (exits.cannot_run({c.runs[i].end, c.runs[i].ran, {}})) gave_up = static_cast<int>(i);
        }
        EXPECT_EQ(gave_up, c.gives_up_at) << c.what;
    }
}

TEST(StallWatch, TellsAPeerThatStoppedReadingFromOneThatReads) {
    // The counters are running totals, and edge minus acked is the room the peer still offers. A
    // healthy reader keeps it level: 0 and 65536 become 4000 and 69536 a second later. One that
    // stops reading lets it shrink: with 500 freed per 4000 taken, 37536 is left after 8 seconds.
    struct Reading {
        std::chrono::milliseconds at;
        std::uint64_t acked;
        std::uint64_t edge;
        // Given separately because it does not follow from the totals: one case has it set with
        // acked at 4000 and the edge at 65536.
        bool shut = false;
    };
    // Readings once a second from `from` to `to`: the peer takes `taken`
    // bytes a second and moves its edge by `freed`.
    auto every_second = [](int from, int to, std::uint64_t acked, std::uint64_t edge,
                           std::uint64_t taken, std::uint64_t freed, bool shut = false) {
        std::vector<Reading> readings;
        // Both ends are included, and a reading is stored before the totals grow, so the first one
        // holds the starting values. From 0 to 30 makes 31 readings, and the index equals the
        // second when the start is 0.
        for (int t = from; t <= to; ++t) {
            readings.push_back({std::chrono::seconds(t), acked, edge, shut});
            acked += taken;
            edge += freed;
        }
        return readings;
    };
    auto join = [](std::vector<Reading> a, const std::vector<Reading>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        std::vector<Reading> readings;
        int stalled_at;  // index of the first reading that says stalled, -1: none
    };
    // Both stalled peers are reported at index 8, which is also second 8. The others guard against
    // false alarms: idle time does not count as a stall, a window shut for single readings proves
    // nothing, and neither does a shut window when the peer has taken nothing since the watch
    // began.
    const Case cases[] = {
        {"a reader frees what it takes", every_second(0, 30, 0, 65536, 4000, 4000), -1},
        {"a reader one acknowledgement behind", every_second(0, 30, 0, 65536, 4000, 3000), -1},
        // Its edge creeps by less than a window unit per acknowledgement.
        {"a peer that stops reading, its window still open",
         every_second(0, 15, 0, 65536, 4000, 500), 8},
        {"data after a long idle, its space not yet freed",
         {{0s, 0, 65536}, {1s, 4000, 65536}, {15s, 4000, 65536}, {16s, 40000, 69536}},
         -1},
        {"data after a long idle shuts the window until it is acknowledged",
         {{0s, 0, 65536}, {1s, 4000, 65536}, {15s, 4000, 65536, true}, {15050ms, 70000, 135536}},
         -1},
        {"a peer that stops reading, its window shut",
         join({{0s, 0, 65536}, {1s, 4000, 65536}}, every_second(2, 15, 65536, 65536, 0, 0, true)),
         8},
        {"a window shut only for moments is no proof",
         join(every_second(0, 3, 0, 65536, 4000, 0), {{4s, 12000, 65536},
                                                      {9s, 12000, 65536, true},
                                                      {10s, 12000, 65536},
                                                      {11s, 12000, 65536, true},
                                                      {12s, 12000, 65536}}),
         -1},
        {"nothing taken, the window shut", every_second(0, 30, 4000, 65536, 0, 0, true), -1},
    };
    for (const Case& c : cases) {
        StallWatch watch(kStallLimit);
        // Readings are placed at offsets from this one instant, so half a minute of connection is
        // played through without any waiting.
        const auto start = StallWatch::Clock::now();
        int stalled_at = -1;
        for (size_t i = 0; i < c.readings.size() && stalled_at < 0; ++i) {
            const Reading& r = c.readings[i];
            if (watch.stalled({r.acked, r.edge, r.shut}, start + r.at)) {
                stalled_at = static_cast<int>(i);
            }
        }
        EXPECT_EQ(stalled_at, c.stalled_at) << c.what;
    }
}

TEST(Texts, MountCredentialsAndRejections) {
    // The slash is added only where it is missing, so normalizing twice changes nothing, and an
    // empty mount becomes the root.
    EXPECT_EQ(normalize_mount("live"), "/live");
    EXPECT_EQ(normalize_mount("/live"), "/live");
    EXPECT_EQ(normalize_mount(""), "/");
    EXPECT_EQ(source_credentials(ServerType::Icecast, "dj", "pw"), "dj:pw");
    // For Shoutcast the configured user is ignored and "admin" takes its place. An empty password
    // still leaves the colon, which separates the two parts.
    EXPECT_EQ(source_credentials(ServerType::Shoutcast, "dj", "pw"), "admin:pw");
    EXPECT_EQ(source_credentials(ServerType::Shoutcast, "dj", ""), "admin:");
    EXPECT_EQ(source_credentials(ServerType::Icecast, "dj", ""), "dj:");

    // Only the status line's code decides; "200" anywhere else is no acceptance.
    struct Case {
        const char* answer;
        const char* text;  // empty: accepted
    };
    // The code must be a whole word right after the protocol: "2000" is not 200, a line starting
    // with "200" has no protocol before it, and "ICY 401 and 403" is judged by the first number.
    // Codes without a text of their own, such as 302 and 500, share the general refusal.
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\n", ""},
        {"HTTP/1.1 200\r\n", ""},
        {"ICY 200 OK\r\n", ""},
        {"HTTP/1.0 200 OK", ""},  // the whole first read, no line break yet
        {"HTTP/1.0 401 Unauthorized\r\n", "Credenciales incorrectas (401 Unauthorized)"},
        {"HTTP/1.0 403 Forbidden\r\n\r\nMountpoint in use", "Acceso denegado (403 Forbidden)"},
        {"HTTP/1.1 404 Not Found\r\n", "Mountpoint no encontrado (404)"},
        {"HTTP/1.0 500 Internal Server Error\r\n", "Servidor rechazó la conexión"},
        {"ICY 401 and 403\r\n", "Credenciales incorrectas (401 Unauthorized)"},
        {"HTTP/1.0 403 Forbidden\r\nContent-Length: 1200\r\n\r\n",
         "Acceso denegado (403 Forbidden)"},
        {"HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:8200/\r\n",
         "Servidor rechazó la conexión"},
        {"HTTP/1.0 2000 OK\r\n", "Servidor rechazó la conexión"},
        {"200 OK\r\n", "Servidor rechazó la conexión"},
        {"HTTP/1.0 500 Error 200\r\n", "Servidor rechazó la conexión"},
        {"", "Servidor rechazó la conexión"},
    };
    for (const Case& c : cases) {
        SourceVerdict v = judge_source_answer(c.answer);
        // Acceptance and text are checked separately, so an accepted answer that still carries an
        // error text fails.
        EXPECT_EQ(v.accepted, *c.text == '\0') << c.answer;
        EXPECT_EQ(v.error, c.text) << c.answer;
    }

    const std::string refused = "Mountpoint inválido: sin espacios ni caracteres de control";
    // The ñ must pass: its UTF-8 bytes lie above 0x7F and are negative where char is signed, so a
    // plain comparison with the space would refuse them. The last entry gives its length because
    // the string would otherwise end at the embedded zero byte.
    const std::pair<std::string, std::string> mounts[] = {
        {"/live", ""},
        {"/rock&roll", ""},
        {"/radio-ñ.mp3", ""},
        {"/live now", refused},
        {"/live\r\nX-A: 1", refused},
        {"/live\t", refused},
        {"/\x7f", refused},
        {std::string("/a\0b", 4), refused},
    };
    for (const auto& [mount, text] : mounts) EXPECT_EQ(mount_refusal(mount), text) << mount;
}

// The PUT login's answers, as Icecast 2.4 (100 Continue, then 200 at once)
// and newer servers (100 Continue alone, 409 for a mount in use) give them,
// and the Shoutcast v1 answer line.
TEST(Texts, PutAndShoutcastAnswers) {
    // Holding the judging function in each row lets the same answer run through different logins;
    // a 409 means a mount in use for PUT but only a general refusal for SOURCE.
    struct Case {
        SourceVerdict (*judge)(std::string_view);
        std::string answer;
        const char* text;  // empty: accepted
    };
    // Must be declared before the table and outlive it, since the rows keep pointers into this
    // string.
    const std::string generic = "Servidor rechazó la conexión";
    // A 100 on its own is an acceptance, but any final status behind it takes over. Bare line
    // feeds work like full line breaks. For Shoutcast, "OK2" must be a whole word, so "OK20" is
    // refused, as is an HTTP 200.
    const Case cases[] = {
        {judge_put_answer, "HTTP/1.1 100 Continue\r\n\r\n", ""},
        {judge_put_answer,
         "HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\nHTTP/1.0 200 OK\r\n\r\n", ""},
        {judge_put_answer, "HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\n", ""},
        {judge_put_answer, "HTTP/1.1 200 OK\r\n", ""},
        // A final answer after the 100 decides.
        {judge_put_answer, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 401 Unauthorized\r\n\r\n",
         "Credenciales incorrectas (401 Unauthorized)"},
        {judge_put_answer, "HTTP/1.1 409 Conflict\r\n\r\n", "Mountpoint en uso (409 Conflict)"},
        {judge_put_answer, "HTTP/1.0 401 Authentication Required\r\nServer: Icecast 2.4.4\r\n\r\n",
         "Credenciales incorrectas (401 Unauthorized)"},
        {judge_put_answer, "HTTP/1.0 403 Forbidden\r\n\r\nMountpoint in use",
         "Acceso denegado (403 Forbidden)"},
        {judge_put_answer, "HTTP/1.1 404 Not Found\r\n", "Mountpoint no encontrado (404)"},
        {judge_put_answer, "HTTP/1.1 417 Expectation Failed\r\n", generic.c_str()},
        {judge_put_answer, "HTTP/1.1 1000 Continue\r\n\r\n", generic.c_str()},
        {judge_put_answer, "HTTP/1.1 409\r\nContent-Length: 200\r\n",
         "Mountpoint en uso (409 Conflict)"},
        {judge_put_answer, "", generic.c_str()},
        // SOURCE keeps its own texts: a 409 there is an unknown refusal.
        {judge_source_answer, "HTTP/1.1 409 Conflict\r\n", generic.c_str()},
        {judge_shoutcast_answer, "OK2\r\nicy-caps:11\r\n\r\n", ""},
        {judge_shoutcast_answer, "OK2 \n", ""},
        {judge_shoutcast_answer, "OK2\r", ""},  // the line feed not yet read
        {judge_shoutcast_answer, "invalid password\r\n", "Credenciales incorrectas"},
        {judge_shoutcast_answer, "OK20\r\n", "Credenciales incorrectas"},
        {judge_shoutcast_answer, "HTTP/1.0 200 OK\r\n", "Credenciales incorrectas"},
        {judge_shoutcast_answer, "", "Credenciales incorrectas"},
    };
    for (const Case& c : cases) {
        SourceVerdict v = c.judge(c.answer);
        EXPECT_EQ(v.accepted, *c.text == '\0') << c.answer;
        EXPECT_EQ(v.error, c.text) << c.answer;
    }

    // Reading stops at a final status line, or at the end of a 100's block.
    const std::pair<const char*, bool> complete[] = {
        {"HTTP/1.1 4", false},
        {"HTTP/1.1 401 Unauthorized\r\n", true},
        {"HTTP/1.1 100 Continue\r\n", false},
        {"HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n", false},
        {"HTTP/1.1 100 Continue\r\n\r\n", true},
        {"HTTP/1.1 100 Continue\n\n", true},
    };
    // A final status is complete with its first line, as no header matters to the verdict. A 100
    // needs its blank line, and reading must stop there, because a server that sends nothing more
    // would keep the login waiting.
    for (const auto& [text, done] : complete) EXPECT_EQ(put_answer_complete(text), done) << text;

    struct PortCase {
        SourceProtocol protocol;
        const char* port;
        std::optional<std::string> connects_to;
    };
    // Shoutcast v1 connects one port above the configured one, so 8000 becomes 8001 and 65534 is
    // the last that works; 65535 has nothing above it. The port must therefore be a number,
    // whereas the Icecast logins pass the text on unchanged, even a service name like "http".
    const PortCase ports[] = {
        {SourceProtocol::icecast_source, "8000", "8000"},
        {SourceProtocol::icecast_put, "http", "http"},
        {SourceProtocol::shoutcast_v1, "8000", "8001"},
        {SourceProtocol::shoutcast_v1, "65534", "65535"},
        {SourceProtocol::shoutcast_v1, "65535", std::nullopt},
        {SourceProtocol::shoutcast_v1, "0", std::nullopt},
        {SourceProtocol::shoutcast_v1, "80a", std::nullopt},
        {SourceProtocol::shoutcast_v1, "-1", std::nullopt},
        {SourceProtocol::shoutcast_v1, "", std::nullopt},
    };
    for (const PortCase& c : ports) {
        EXPECT_EQ(source_port(c.protocol, c.port), c.connects_to) << c.port;
    }
}

TEST(Texts, PercentEncodingOfTitles) {
    // Encoding works byte by byte, so ó becomes two escapes and the emoji four, in uppercase hex.
    // Letters, digits and "-._~" stay as they are. A space becomes %20, not a plus, and line
    // breaks must be escaped because a raw one would end the request line.
    const std::pair<std::string, std::string> cases[] = {
        {"Azul-2.0_final~mix", "Azul-2.0_final~mix"},
        {"Hola mundo", "Hola%20mundo"},
        {"Canción", "Canci%C3%B3n"},
        {"a\r\nb", "a%0D%0Ab"},
        {"a\nb", "a%0Ab"},
        {"AC/DC & Co: 100%?+=#", "AC%2FDC%20%26%20Co%3A%20100%25%3F%2B%3D%23"},
        {"🎵", "%F0%9F%8E%B5"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
}

}  // namespace
}  // namespace kestrova
