// The clean-point splitter on what the real ffmpeg writes with our own
// command lines: every unit starts at a sync word, the units together are
// the input less what was skipped, however the input is split, and damage
// costs only the units it touches. Recordings of that output, cut where the
// splitter allows, decode on their own.
#include "stream/clean_points.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"
#include "stream/encoder.h"
#include "stream/fanout_output.h"
#include "stream/recording.h"
#include "support/stream_helpers.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

struct Unit {
    std::string bytes;
    UnitKind kind;
    bool clean;
    bool operator==(const Unit&) const = default;
};

// Two seconds of a tone through the encoder's own arguments for `codec`, the
// audio coming from ffmpeg's tone source instead of our PCM pipe.
std::string encode_tone(AudioCodec codec, const std::string& title = {}, int hz = 440) {
    EncoderParams params = make_encoder_params(codec, EncoderSettings{}, 48000, 2);
    std::vector<std::string> args = ffmpeg_args_with_title(params, title);
    const std::vector<std::string> pcm_input = {"-f",  "s16le", "-ar", "48000",
                                                "-ac", "2",     "-i",  "pipe:0"};
    EXPECT_TRUE(std::equal(pcm_input.begin(), pcm_input.end(), args.begin()));
    args.erase(args.begin(), args.begin() + static_cast<long>(pcm_input.size()));
    args.insert(args.begin(),
                {"-nostdin", "-f", "lavfi", "-i",
                 "sine=frequency=" + std::to_string(hz) + ":sample_rate=48000:duration=2"});
    return test::run_capture("ffmpeg", args, 60s);
}

// Feeds `data` in pieces of random sizes (1 to max_piece bytes).
std::vector<Unit> split(CleanPointSplitter& splitter, const std::string& data, unsigned seed,
                        std::size_t max_piece) {
    std::vector<Unit> units;
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> piece(1, max_piece);
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t n = std::min(piece(random), data.size() - at);
        splitter.feed(std::span<const char>(data.data() + at, n), [&](const SplitUnit& u) {
            units.push_back({std::string(u.bytes.begin(), u.bytes.end()), u.kind, u.clean});
        });
        at += n;
        EXPECT_LE(splitter.held_bytes(), kMaxUnitBytes);
    }
    return units;
}

std::vector<Unit> split(AudioCodec codec, const std::string& data, unsigned seed = 1,
                        std::size_t max_piece = 3000) {
    CleanPointSplitter splitter(codec);
    return split(splitter, data, seed, max_piece);
}

std::string joined(const std::vector<Unit>& units, std::size_t from = 0) {
    std::string all;
    for (std::size_t i = from; i < units.size(); ++i) all += units[i].bytes;
    return all;
}

// Whether a unit starts with its format's sync word.
bool starts_at_sync(AudioCodec codec, const std::string& unit) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(unit[i]); };
    if (unit.size() < 4) return false;
    switch (codec) {
        case AudioCodec::Opus:
            return unit.starts_with("OggS");
        case AudioCodec::Mp3:
            return b(0) == 0xFF && (b(1) & 0xE0) == 0xE0;
        case AudioCodec::Aac:
            return b(0) == 0xFF && (b(1) & 0xF6) == 0xF0;
        default:
            return b(0) == 0x0B && b(1) == 0x77;
    }
}

struct Format {
    AudioCodec codec;
    const char* name;
};
constexpr Format kFormats[] = {{AudioCodec::Opus, "Opus"},
                               {AudioCodec::Mp3, "MP3"},
                               {AudioCodec::Aac, "AAC"},
                               {AudioCodec::Ac3, "AC-3"},
                               {AudioCodec::Ac3Plus, "E-AC-3"}};

class EncodedFormat : public ::testing::TestWithParam<Format> {};

TEST_P(EncodedFormat, UnitsStartAtSyncAndRebuildTheInputWhateverTheSplit) {
    const AudioCodec codec = GetParam().codec;
    const std::string encoded = encode_tone(codec);
    ASSERT_GT(encoded.size(), 4000u);

    CleanPointSplitter whole(codec);
    std::vector<Unit> reference;
    whole.feed(encoded, [&](const SplitUnit& u) {
        reference.push_back({std::string(u.bytes.begin(), u.bytes.end()), u.kind, u.clean});
    });
    ASSERT_GT(reference.size(), 20u);
    for (const Unit& u : reference) ASSERT_TRUE(starts_at_sync(codec, u.bytes));

    // Only the front may be skipped (ffmpeg's ID3 tag before MP3 frames); the
    // last frame waits for the one after it only while out of step, so it
    // comes out too.
    const std::string all = joined(reference);
    EXPECT_EQ(whole.skipped_bytes() + all.size(), encoded.size());
    EXPECT_TRUE(encoded.ends_with(all));
    if (codec == AudioCodec::Mp3) {
        EXPECT_TRUE(encoded.starts_with("ID3"));
    } else {
        EXPECT_EQ(whole.skipped_bytes(), 0u);
    }

    for (unsigned seed : {2u, 3u}) {
        for (std::size_t max_piece : {std::size_t{7}, std::size_t{5000}}) {
            EXPECT_EQ(split(codec, encoded, seed, max_piece), reference)
                << "seed " << seed << ", pieces up to " << max_piece;
        }
    }
}

TEST_P(EncodedFormat, DamageCostsOnlyTheUnitsItTouches) {
    const AudioCodec codec = GetParam().codec;
    const std::string encoded = encode_tone(codec);
    const std::vector<Unit> units = split(codec, encoded);
    ASSERT_GT(units.size(), 20u);

    // Garbage before the stream and between two units, with sync words in
    // it that lead nowhere; then a unit cut short.
    std::string garbage =
        "\xFF\xFB\x90\x00junk OggS\x00\x02 \x0Bw\x0B\x77\x00\x00\x10\x40 \xFF\xF1";
    for (int i = 0; i < 300; ++i) garbage += static_cast<char>((i * 37) & 0xFF);
    const std::size_t garbage_at = 5, cut_at = 12;
    std::string damaged = garbage + joined({units.begin(), units.begin() + garbage_at});
    damaged += garbage + joined({units.begin() + garbage_at, units.begin() + cut_at});
    damaged += units[cut_at].bytes.substr(0, units[cut_at].bytes.size() / 2);
    damaged += joined(units, cut_at + 1);

    const std::vector<Unit> got = split(codec, damaged);
    for (const Unit& u : got) EXPECT_TRUE(starts_at_sync(codec, u.bytes));
    // Everything before the cut comes through (header pages and the first
    // units after garbage included). After it, a frame format without a
    // checksum may take one wrong frame before it falls out of step; an Ogg
    // page is checked, so exactly the cut page is lost.
    ASSERT_GE(got.size(), cut_at);
    EXPECT_EQ(std::vector<Unit>(got.begin(), got.begin() + cut_at),
              std::vector<Unit>(units.begin(), units.begin() + cut_at));
    const std::size_t lost = units.size() - got.size();
    if (codec == AudioCodec::Opus) {
        EXPECT_EQ(lost, 1u);
    } else {
        EXPECT_LE(lost, 2u);
    }
    const std::size_t tail = units.size() - cut_at - 2;
    EXPECT_EQ(joined(got, got.size() - tail), joined(units, units.size() - tail));
}

// What a file holds now (empty when it is not there).
std::string read_file(const std::filesystem::path& path) {
    return read_regular_file(path, std::size_t{1} << 24).value_or("");
}

// Recorded through the fan-out, with the hour turning half way: both files
// play on their own (the second, for Ogg, thanks to the header pages written
// before its first page), and together they hold every unit.
TEST_P(EncodedFormat, HourlyRecordingsOfTheRealStreamEachDecode) {
    const AudioCodec codec = GetParam().codec;
    const std::string encoded = encode_tone(codec);
    const std::filesystem::path folder = test::make_temp_folder("kestrova-recorded-");
    std::mutex clock_mutex;
    LocalTime now{2026, 12, 18, 14, 30, 0};
    auto sink = std::make_shared<RecordingSink>(folder, codec, [&] {
        std::lock_guard lock(clock_mutex);
        return now;
    });
    const std::string first_half = encoded.substr(0, encoded.size() / 2);
    const std::string first_file = folder / recording_file_name(now, codec);
    const std::string second_file = folder / recording_file_name({2026, 12, 18, 15, 0, 0}, codec);
    {
        FanoutOutput fanout(codec, make_stop_flag(), {sink});
        ASSERT_TRUE(test::wait_until(
            [&] { return sink->status().state == RecordingState::Recording; }, 20s));
        ASSERT_TRUE(fanout.send(first_half));
        const std::string expected_first = joined(split(codec, first_half));
        ASSERT_TRUE(test::wait_until([&] { return read_file(first_file) == expected_first; }, 20s));
        {
            std::lock_guard lock(clock_mutex);
            now = {2026, 12, 18, 15, 0, 0};
        }
        ASSERT_TRUE(fanout.send(std::string_view(encoded).substr(first_half.size())));
    }  // the fan-out writes what its queue holds before it ends

    const std::vector<Unit> units = split(codec, encoded);
    std::string header;
    for (const Unit& u : units) {
        if (u.kind == UnitKind::Header) header += u.bytes;
    }
    const std::string first = read_file(first_file), second = read_file(second_file);
    // Compared as truths: a mismatch of binary streams prints nothing useful.
    EXPECT_TRUE(second.starts_with(header)) << second.size() << " bytes";
    EXPECT_TRUE(first + second.substr(header.size()) == joined(units))
        << first.size() << " + " << second.size() << " bytes";
    for (const std::string& file : {first_file, second_file}) {
        const std::string pcm = test::run_capture("ffmpeg",
                                                  {"-nostdin", "-v", "error", "-i", file, "-f",
                                                   "s16le", "-ac", "1", "-ar", "48000", "pipe:1"},
                                                  60s);
        EXPECT_GT(pcm.size(), 48000u * 2 / 2) << file;  // more than half a second each
        EXPECT_NEAR(test::tone_frequency(pcm, 48000, 4800), 440.0, 2.0) << file;
    }
    std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncodedFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::erase(name, '-');
                             return name;
                         });

TEST(OggHeader, HeaderPagesAreKeptAndANewChainedStreamReplacesThem) {
    const std::string first = encode_tone(AudioCodec::Opus, "", 440);
    const std::string second = encode_tone(AudioCodec::Opus, "Segundo título", 660);
    CleanPointSplitter splitter(AudioCodec::Opus);
    std::vector<Unit> units;
    std::vector<std::shared_ptr<const std::string>> header_of;  // per unit
    splitter.feed(first + second, [&](const SplitUnit& u) {
        units.push_back({std::string(u.bytes.begin(), u.bytes.end()), u.kind, u.clean});
        header_of.push_back(splitter.header());
    });

    // Opus: the OpusHead page and the OpusTags page lead each stream.
    std::vector<std::size_t> header_units;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (units[i].kind == UnitKind::Header) header_units.push_back(i);
    }
    ASSERT_EQ(header_units.size(), 4u);
    const std::size_t second_start = header_units[2];
    EXPECT_EQ(header_units, (std::vector<std::size_t>{0, 1, second_start, second_start + 1}));
    EXPECT_EQ(joined({units.begin(), units.begin() + second_start}), first);

    const std::string first_header = units[0].bytes + units[1].bytes;
    const std::string second_header = units[second_start].bytes + units[second_start + 1].bytes;
    EXPECT_TRUE(second.starts_with(second_header));
    EXPECT_NE(second_header.find("Segundo título"), std::string::npos);
    // Every audio page sees the whole header of its own stream, shared.
    EXPECT_EQ(*header_of[2], first_header);
    EXPECT_EQ(header_of[2], header_of[second_start - 1]);
    EXPECT_EQ(*header_of.back(), second_header);
    EXPECT_TRUE(splitter.header_complete());
}

TEST(SplitterMemory, LengthsThatLieNeverMakeItHoldMoreThanOneUnit) {
    // Sync words whose headers claim the largest unit, planted in noise: the
    // splitter waits for each claimed unit, finds it false, and moves on.
    std::mt19937 random(7);
    std::string noise(1 << 20, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    const std::string fakes[] = {std::string("OggS\x00\x00", 6) + std::string(20, '\x01') + '\xFF' +
                                     std::string(255, '\xFF'),
                                 "\xFF\xFB\xE0\x00", "\xFF\xF1\x50\x83\xFF\xFF\xFC",
                                 std::string("\x0B\x77\x00\x00\x25\x40", 6)};
    for (std::size_t at = 0; at + 300 < noise.size(); at += 70000) {
        const std::string& fake = fakes[(at / 70000) % 4];
        noise.replace(at, fake.size(), fake);
    }
    for (const Format& format : kFormats) {
        split(format.codec, noise, 11, 8192);  // checks what it holds after every piece
    }
}

TEST(SplitterRestart, AnUnfinishedUnitOfTheLastChildIsDropped) {
    const std::string encoded = encode_tone(AudioCodec::Opus);
    const std::vector<Unit> units = split(AudioCodec::Opus, encoded);
    ASSERT_GT(units.size(), 10u);
    CleanPointSplitter splitter(AudioCodec::Opus);
    std::vector<Unit> got;
    const auto keep = [&](const SplitUnit& u) {
        got.push_back({std::string(u.bytes.begin(), u.bytes.end()), u.kind, u.clean});
    };
    const std::string half = units[5].bytes.substr(0, 40);
    splitter.feed(joined({units.begin(), units.begin() + 5}) + half, keep);
    splitter.restart();
    splitter.feed(encoded, keep);
    EXPECT_EQ(splitter.skipped_bytes(), half.size());
    EXPECT_EQ(joined(got), joined({units.begin(), units.begin() + 5}) + encoded);
}

}  // namespace
}  // namespace kestrova
