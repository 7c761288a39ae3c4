// Titles on an Ogg mount, heard from the listener's side: a client of the
// real Icecast mount parses the Ogg pages it receives, finds each new title in
// the comment header of a new chained stream, and decodes audio that runs on
// across every change.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>

#include "app/transmission.h"
#include "platform/child_process.h"
#include "platform/socket.h"
#include "stream/encoder.h"
#include "stream/encoder_run.h"
#include "support/icecast_server.h"
#include "support/mount_listener.h"
#include "support/ogg_links.h"
#include "support/stream_helpers.h"
#include "support/wait_until.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::Link;
using test::split_links;
using test::title_of;

constexpr uint32_t kRate = 48000;
// Three tones, one on the left and two on the right, whose periods share no
// small multiple: together their phases tell apart any two shifts of less
// than 150 ms.
struct Tone {
    size_t channel;
    double hz;
    double amplitude;
};
constexpr Tone kTones[] = {{0, 441.3, 0.4}, {1, 733.1, 0.25}, {1, 1109.3, 0.25}};

// The tones in stereo blocks of 10 ms at the pace of real audio, phase continuous.
class ToneMix {
  public:
    explicit ToneMix(Sender<AudioBlock> tx) {
        thread_ = std::thread([this, tx]() mutable {
            uint64_t frame = 0;
            auto next = std::chrono::steady_clock::now();
            while (!done_.load()) {
                AudioBlock b(kRate / 100 * 2);
                for (size_t f = 0; f < b.size() / 2; ++f, ++frame) {
                    const double t = static_cast<double>(frame) / kRate;
                    double v[2] = {0.0, 0.0};
                    for (const Tone& tone : kTones) {
                        v[tone.channel] +=
                            tone.amplitude * std::sin(2 * std::numbers::pi * tone.hz * t);
                    }
                    b[2 * f] = static_cast<float>(v[0]);
                    b[2 * f + 1] = static_cast<float>(v[1]);
                }
                tx.try_send(b);
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~ToneMix() {
        done_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

std::vector<int16_t> decode(const std::string& ogg, const std::filesystem::path& file) {
    std::ofstream(file, std::ios::binary) << ogg;
    std::string pcm = test::run_capture(
        "ffmpeg",
        {"-v", "error", "-i", file.string(), "-f", "s16le", "-ac", "2", "-ar", "48000", "pipe:1"},
        20s);
    std::vector<int16_t> samples(pcm.size() / 2);
    std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
    return samples;
}

// The tone's complex amplitude over `count` frames of one channel, with
// frame `origin` taken as time zero.
std::complex<double> phasor(const std::vector<int16_t>& pcm, size_t channel, size_t first,
                            size_t count, double hz, double origin) {
    std::complex<double> sum;
    for (size_t f = first; f < first + count; ++f) {
        double t = (static_cast<double>(f) - origin) / kRate;
        sum += static_cast<double>(pcm[2 * f + channel]) *
               std::polar(1.0, -2 * std::numbers::pi * hz * t);
    }
    return sum / static_cast<double>(count);
}

// How many frames are missing (positive) or doubled (negative) where `b`
// follows `a`, from the tones' phases; nothing when no shift fits them.
std::optional<int> shift_between(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    const size_t window = 2400;
    const size_t a_frames = a.size() / 2;
    if (a_frames < window || b.size() / 2 < window) return std::nullopt;
    std::vector<std::complex<double>> pa, pb;
    for (const Tone& tone : kTones) {
        // Both windows measured against the frame right after the end of `a`.
        pa.push_back(phasor(a, tone.channel, a_frames - window, window, tone.hz,
                            static_cast<double>(a_frames)));
        pb.push_back(phasor(b, tone.channel, 0, window, tone.hz, 0.0));
    }
    double best_error = 1e9;
    int best = 0;
    for (int shift = -7000; shift <= 7000; ++shift) {
        double error = 0.0;
        for (size_t i = 0; i < pa.size(); ++i) {
            // With `shift` frames missing, b starts 2π·f·shift/rate ahead.
            std::complex<double> turned =
                pb[i] * std::polar(1.0, -2 * std::numbers::pi * kTones[i].hz * shift / kRate);
            error = std::max(error, std::abs(std::arg(turned / pa[i])));
        }
        if (error < best_error) best_error = error, best = shift;
    }
    if (best_error > 0.2) return std::nullopt;
    return best;
}

struct ChainApp : test::TransmissionOnlyState {
    StationConfig station;
    std::optional<Sender<std::string>> title_tx;
    std::optional<Receiver<std::string>> sent_titles_rx;
};

TEST(OggTitles, ListenerFindsEachTitleInANewChainedStreamWithAudioRunningOn) {
    test::IcecastServer server;
    auto audio = make_channel<AudioBlock>(200);
    ToneMix tones(audio.first);
    ChainApp app;
    app.server.ip = "127.0.0.1";
    app.server.port = server.port_text();
    app.server.mountpoint = "/chain.opus";
    app.audio_rx = audio.second;
    start_transmission(app);
    test::StatusRecorder statuses(std::move(*app.status_rx));
    ASSERT_TRUE(statuses.wait_for("Connected")) << statuses.joined();
    // The server lists the mount once the first stream's data flows.
    ASSERT_TRUE(test::wait_until(
        [&] { return server.get("/status-json.xsl").find("/chain.opus") != std::string::npos; },
        10s, 50ms));

    // Each title once the listener has about a second of the stream before
    // it (a loaded machine may start an encoder late); then a second of the
    // last stream.
    test::MountListener listener(server.port(), "/chain.opus");
    auto heard_of_stream = [&](size_t n) {
        return test::wait_until(
            [&] {
                std::vector<Link> seen = split_links(listener.bytes());
                return seen.size() >= n && seen[n - 1].pages.size() > 16000;
            },
            20s, 100ms);
    };
    const std::vector<std::string> titles = {"Primera – Canción", "Segunda \"con\" = signo"};
    for (size_t i = 0; i < titles.size(); ++i) {
        EXPECT_TRUE(heard_of_stream(i + 1)) << "stream " << i;
        ASSERT_EQ(app.title_tx->try_send(std::string(titles[i])), SendStatus::ok);
    }
    EXPECT_TRUE(heard_of_stream(titles.size() + 1));
    const std::string received = listener.finish();
    std::string sent;
    std::vector<std::string> reported;
    while (app.sent_titles_rx->try_receive(sent) == ReceiveStatus::ok) reported.push_back(sent);
    EXPECT_EQ(reported, titles);
    stop_transmission(app);
    EXPECT_TRUE(statuses.wait_for_end(5s)) << statuses.joined();
    // One connection throughout: a title never reconnects.
    EXPECT_EQ(statuses.seen(),
              std::vector<std::string>({"Connecting", "Connected", "Disconnected"}));

    std::vector<Link> links = split_links(received);
    ASSERT_EQ(links.size(), 3u) << received.size() << " bytes";
    EXPECT_EQ(title_of(links[0]), std::nullopt);
    EXPECT_EQ(title_of(links[1]), titles[0]);
    EXPECT_EQ(title_of(links[2]), titles[1]);
    EXPECT_NE(links[1].serial, links[0].serial);
    EXPECT_NE(links[2].serial, links[1].serial);

    std::vector<std::vector<int16_t>> pcm;
    for (size_t i = 0; i < links.size(); ++i) {
        pcm.push_back(
            decode(links[i].pages, server.dir() / ("link" + std::to_string(i) + ".opus")));
    }
    for (size_t i = 0; i + 1 < links.size(); ++i) {
        auto shift = shift_between(pcm[i], pcm[i + 1]);
        ASSERT_TRUE(shift.has_value()) << "no continuation found after link " << i;
        // The splice loses and doubles nothing: the new stream's pre-skip
        // takes exactly its encoder's delay, the old one's last granule its
        // padding. (A lost 10 ms block shows here as 480.)
        EXPECT_EQ(*shift, 0) << "after link " << i;
    }
}

// The longest stretch of audio one Ogg page carries, in samples at 48 kHz:
// the step between the granule positions of consecutive audio pages.
uint64_t longest_page(const std::string& data) {
    uint64_t longest = 0;
    std::optional<uint64_t> previous;
    size_t at = data.find("OggS");
    while (at != std::string::npos && at + 27 <= data.size()) {
        auto byte = [&](size_t i) { return static_cast<uint8_t>(data[at + i]); };
        uint64_t granule = 0;
        for (size_t i = 0; i < 8; ++i) granule |= uint64_t(byte(6 + i)) << (8 * i);
        size_t length = 27 + byte(26);
        if (at + length > data.size()) break;
        for (size_t i = 0; i < byte(26); ++i) length += byte(27 + i);
        const bool last = (byte(5) & 0x04) != 0;  // its length is the stream's end, not a page's
        if (granule != 0 && !last) {
            if (previous) longest = std::max(longest, granule - *previous);
            previous = granule;
        }
        at = data.find("OggS", at + length);
    }
    return longest;
}

// Three seconds of the tones through the real encoder with the given
// parameters; its whole output.
std::string encode_three_seconds(const EncoderParams& params) {
    auto started = ChildProcess::start(find_ffmpeg(), build_ffmpeg_args(params));
    if (!std::holds_alternative<ChildProcess>(started)) return {};
    ChildProcess child = std::move(std::get<ChildProcess>(started));
    std::thread feeder([input = child.take_input()]() mutable {
        std::vector<int16_t> pcm(kRate * 3 * 2);
        for (size_t f = 0; f < pcm.size() / 2; ++f) {
            const double t = static_cast<double>(f) / kRate;
            double v[2] = {0.0, 0.0};
            for (const Tone& tone : kTones) {
                v[tone.channel] += tone.amplitude * std::sin(2 * std::numbers::pi * tone.hz * t);
            }
            pcm[2 * f] = static_cast<int16_t>(v[0] * 32767);
            pcm[2 * f + 1] = static_cast<int16_t>(v[1] * 32767);
        }
        input.write_all(pcm.data(), pcm.size() * sizeof(int16_t));
        input.close();
    });
    std::thread drain([errors = child.take_errors()]() mutable {
        char sink[4096];
        while (errors.read_within(sink, 1s).status != ReadStatus::end) {
        }
    });
    std::string out;
    char buffer[8192];
    for (ReadResult got; (got = child.read_output(buffer, 10s)).status == ReadStatus::data;) {
        out.append(buffer, got.bytes);
    }
    feeder.join();
    drain.join();
    return out;
}

TEST(OggPages, OpusPagesAreShortUnlessOneSecondPagesAreChosen) {
    struct Case {
        bool one_second_pages;
        uint64_t at_least;  // samples of the longest page
        uint64_t at_most;
    };
    // The encoder closes a page once it holds the duration asked for, so a
    // page may run one 20 ms packet over it.
    const Case cases[] = {{false, kRate / 20, kRate / 5}, {true, kRate * 9 / 10, kRate * 11 / 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.one_second_pages ? "one-second pages" : "short pages");
        EncoderParams params;
        params.ogg_one_second_pages = c.one_second_pages;
        const std::string out = encode_three_seconds(params);
        ASSERT_GT(out.size(), 10000u);
        const uint64_t longest = longest_page(out);
        EXPECT_GE(longest, c.at_least);
        EXPECT_LE(longest, c.at_most);
    }
}

TEST(OggTitles, TitleGoesIntoTheEncoderMetadata) {
    EncoderParams params;
    auto args = ffmpeg_args_with_title(params, "Artista – Canción");
    auto plain = build_ffmpeg_args(params);
    ASSERT_EQ(args.size(), plain.size() + 2);
    EXPECT_EQ(
        std::vector<std::string>(args.end() - 5, args.end()),
        (std::vector<std::string>{"-metadata", "title=Artista – Canción", "-f", "ogg", "pipe:1"}));
    EXPECT_EQ(ffmpeg_args_with_title(params, ""), plain);
}

}  // namespace
}  // namespace kestrova
