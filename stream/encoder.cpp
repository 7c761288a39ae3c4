#include "stream/encoder.h"

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/text_fill.h"
#include "base/thread_body.h"
#include "platform/files.h"
#include "platform/user_dirs.h"

namespace kestrova {

EncoderParams make_encoder_params(AudioCodec codec, const EncoderSettings& settings,
                                  uint32_t device_sample_rate, uint32_t device_channels) {
    EncoderParams p;
    p.codec = codec;
    p.device_sample_rate = device_sample_rate;
    p.device_channels = device_channels;
    p.sample_rate = settings.sample_rate;
    p.channels = settings.channels;
    p.bitrate = settings.bitrate;
    p.mp3_quality = settings.mp3_quality;
    p.aac_coder = settings.aac_coder;
    p.aac_cutoff = settings.aac_cutoff;
    p.opus_vbr = settings.opus_vbr;
    return p;
}

const char* codec_content_type(AudioCodec codec) {
    switch (codec) {
        case AudioCodec::Mp3:
            return "audio/mpeg";
        case AudioCodec::Aac:
            return "audio/aac";
        case AudioCodec::Ac3:
            return "audio/ac3";
        case AudioCodec::Ac3Plus:
            return "audio/eac3";
        case AudioCodec::Opus:
            return "application/ogg";
    }
    return "application/octet-stream";
}

const char* codec_display_name(AudioCodec codec) {
    switch (codec) {
        case AudioCodec::Mp3:
            return "FFmpeg (MP3)";
        case AudioCodec::Aac:
            return "FFmpeg (AAC)";
        case AudioCodec::Ac3:
            return "FFmpeg (AC-3)";
        case AudioCodec::Ac3Plus:
            return "FFmpeg (E-AC-3)";
        case AudioCodec::Opus:
            return "FFmpeg (Opus)";
    }
    return "FFmpeg";
}

std::string find_ffmpeg_beside(const std::filesystem::path& executable) {
    const std::string bare = program_file_name("ffmpeg");
    if (executable.empty() || !executable.has_parent_path()) return bare;
    std::filesystem::path candidate = executable.parent_path() / bare;
    std::error_code ec;
    if (!std::filesystem::exists(candidate, ec)) return bare;
    return path_to_utf8(candidate);
}

std::string find_ffmpeg() {
    return find_ffmpeg_beside(executable_path());
}

// The resampler's option for the output channel layout. The Windows program
// ships FFmpeg 4.1 beside it, which knows only the older name ("ochl" came
// with FFmpeg 5.1, and 7.0 dropped "ocl", so Linux keeps the newer one).
#ifdef _WIN32
constexpr const char* kResampleLayoutFilter = "aresample=osr={}:ocl={}";
#else
constexpr const char* kResampleLayoutFilter = "aresample=osr={}:ochl={}";
#endif

std::vector<std::string> build_ffmpeg_args(const EncoderParams& p) {
    const std::string layout = p.channels == 1 ? "mono" : "stereo";
    const std::string bitrate = std::to_string(p.bitrate) + "k";
    std::vector<std::string> args = {
        "-f",   "s16le",
        "-ar",  std::to_string(p.device_sample_rate),
        "-ac",  std::to_string(p.device_channels),
        "-i",   "pipe:0",
        "-af",  fill_text(kResampleLayoutFilter, p.sample_rate, layout),
        "-c:a",
    };
    std::vector<std::string> tail;
    switch (p.codec) {
        case AudioCodec::Mp3:
            // The quality is LAME's algorithm quality (0 best, 9 fastest).
            // Given as "-q:a" it would switch the encoder to variable bitrate
            // and override "-b:a".
            tail = {"libmp3lame",
                    "-compression_level",
                    std::to_string(p.mp3_quality),
                    "-b:a",
                    bitrate,
                    "-f",
                    "mp3",
                    "pipe:1"};
            break;
        case AudioCodec::Aac:
            tail = {"aac",
                    "-b:a",
                    bitrate,
                    "-aac_coder",
                    p.aac_coder,
                    "-cutoff",
                    std::to_string(p.aac_cutoff),
                    "-profile:a",
                    "aac_low",
                    "-f",
                    "adts",
                    "pipe:1"};
            break;
        case AudioCodec::Ac3:
            tail = {"ac3", "-b:a", bitrate, "-dialnorm", "-31", "-f", "ac3", "pipe:1"};
            break;
        case AudioCodec::Ac3Plus:
            tail = {"eac3", "-b:a", bitrate, "-dialnorm", "-31", "-f", "eac3", "pipe:1"};
            break;
        case AudioCodec::Opus:
            tail = {"libopus",
                    "-b:a",
                    bitrate,
                    "-application",
                    "audio",
                    "-vbr",
                    p.opus_vbr ? "on" : "off",
                    "-compression_level",
                    "10"};
            if (!p.ogg_one_second_pages) tail.insert(tail.end(), {"-page_duration", "100000"});
            tail.insert(tail.end(), {"-f", "ogg", "pipe:1"});
            break;
    }
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
}

std::vector<std::string> ffmpeg_args_with_title(const EncoderParams& params,
                                                const std::string& title) {
    std::vector<std::string> args = build_ffmpeg_args(params);
    if (title.empty()) return args;
    // An output option: before "-f" "ogg" "pipe:1" at the end of the list.
    args.insert(args.end() - 3, {"-metadata", "title=" + title});
    return args;
}

std::string encoder_log_line(const EncoderParams& p) {
    return fill_text("[Encoder] Device: {}Hz {}ch → Output: {}Hz {}ch {}kbps\n",
                     p.device_sample_rate, p.device_channels, p.sample_rate, p.channels, p.bitrate);
}

namespace {

inline uint32_t xorshift(uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Clamp, then truncate toward zero; NaN gives 0. Written as selects rather
// than early returns so the loop stays free of branches.
inline int16_t to_int16(float y) {
    float c = y > 32767.0f ? 32767.0f : y;
    c = c < -32768.0f ? -32768.0f : c;
    c = y == y ? c : 0.0f;  // false only for NaN
    return static_cast<int16_t>(static_cast<int32_t>(c));
}

}  // namespace

void DitherConverter::convert(const float* in, size_t n, int16_t* out) {
    constexpr float two_pow_minus_32 = 0x1p-32f;
    constexpr float two_pow_minus_15 = 0x1p-15f;
    uint32_t state = state_;
    for (size_t i = 0; i < n; ++i) {
        uint32_t r1 = xorshift(state);
        uint32_t r2 = xorshift(r1);
        state = r2;
        float u1 = static_cast<float>(r1) * two_pow_minus_32 - 0.5f;
        float u2 = static_cast<float>(r2) * two_pow_minus_32 - 0.5f;
        float d = (u2 + u1) * two_pow_minus_15;
        out[i] = to_int16((in[i] + d) * 32767.0f);
    }
    state_ = state;
}

namespace {
constexpr auto kFeedPace = std::chrono::milliseconds(20);

void feed_pcm(Receiver<AudioBlock>& audio_rx, const StopFlag& stop_flag, PipeWriter& child_input,
              const StopFlag& connection_over, Receiver<PipeWriter>* handover) {
    static_assert(std::endian::native == std::endian::little,
                  "the pipe carries little-endian samples written as they lie in memory");
    std::vector<int16_t> pcm;
    pcm.reserve(8192);
    DitherConverter dither;
    AudioBlock block;
    // Sleeps until a block arrives or the worker wakes it for a stop or a
    // connection that is over (see wake_receivers).
    auto should_stop = [&] {
        return stop_flag->load(std::memory_order_seq_cst) ||
               (connection_over && connection_over->load(std::memory_order_seq_cst));
    };
    for (;;) {
        if (audio_rx.receive_unless(block, should_stop) != ReceiveStatus::ok) break;
        // A new child's input takes over at a block boundary: everything
        // from this block on goes to it.
        if (handover) {
            PipeWriter next;
            while (handover->try_receive(next) == ReceiveStatus::ok) child_input = std::move(next);
        }
        // What else is queued goes out in the same write, and the feeder then
        // rests for kFeedPace: a few wake-ups and pipe writes per second
        // rather than one per 10 ms block, for a few milliseconds of delay.
        pcm.clear();
        bool stopping = false;
        do {
            if (stop_flag->load(std::memory_order_acquire)) {
                stopping = true;  // this block and any after it are dropped
                break;
            }
            const size_t at = pcm.size();
            pcm.resize(at + block.size());
            dither.convert(block.data(), block.size(), pcm.data() + at);
        } while (audio_rx.try_receive(block) == ReceiveStatus::ok);
        if (!pcm.empty() && !child_input.write_all(pcm.data(), pcm.size() * sizeof(int16_t))) {
            break;
        }
        if (stopping) break;
        std::this_thread::sleep_for(kFeedPace);
    }
}

}  // namespace

void pcm_feeder(Receiver<AudioBlock> audio_rx, StopFlag stop_flag, PipeWriter child_input,
                StopFlag connection_over, std::optional<Receiver<PipeWriter>> handover) {
    run_thread_body("pcm-feeder", [&] {
        feed_pcm(audio_rx, stop_flag, child_input, connection_over,
                 handover ? &*handover : nullptr);
    });
    // child_input closes here: the child sees end of input, flushes and exits.
}

namespace {

constexpr std::string_view kLogPrefix = "[FFmpeg] ";

// A diagnostics line longer than this is cut there: a child that never ends
// a line must not grow the reader without bound.
constexpr size_t kMaxLogLine = 16 * 1024;

// A line cut at the limit may end inside a character: that character goes,
// and the mark of the cut takes its place.
void mark_cut(std::string& line) {
    size_t start = line.size();
    while (start > 0 && line.size() - start < 3 &&
           (static_cast<unsigned char>(line[start - 1]) & 0xC0) == 0x80) {
        --start;
    }
    if (start > 0 && utf8_sequence_length(line, start - 1) != line.size() - (start - 1)) {
        line.resize(start - 1);
    }
    line += "…";
}

// A line ends at "\n", at "\r\n" or at a lone "\r". The child ends its
// progress reports with a lone "\r", so that a terminal writes whatever comes
// next over them: here too such a line is dropped once another follows, and
// logged only when it is the last thing the child wrote.
void read_log_lines(PipeReader& child_errors, const LogSink& sink, const WakeEvent* child_gone) {
    auto emit = [&](std::string_view line) {
        if (!is_valid_utf8(line)) return;
        std::string text = fill_text("{}{}\n", kLogPrefix, line);
        if (sink) {
            sink(text);
        } else {
            log_line(text);
        }
    };
    std::array<char, 8192> buffer;
    std::string line;                   // the line being read
    bool cut = false;                   // bytes past kMaxLogLine were dropped
    std::optional<std::string> report;  // the last line ended by a lone "\r"
    bool after_cr = false;
    auto take_line = [&] {
        if (cut) mark_cut(line);
        cut = false;
        return std::exchange(line, std::string());
    };
    bool gone = false;  // the child is gone: what the pipe holds is all there is
    for (;;) {
        ReadResult got =
            gone ? child_errors.read_within(buffer, std::chrono::milliseconds(0))
                 : child_errors.read_within(buffer, std::chrono::milliseconds(-1), child_gone);
        if (got.status == ReadStatus::woken) {
            gone = true;
            continue;
        }
        if (got.status != ReadStatus::data) break;
        for (char c : std::string_view(buffer.data(), got.bytes)) {
            const bool crlf = after_cr && c == '\n';
            after_cr = c == '\r';
            if (crlf) {
                emit(*report);  // the "\r" ended an ordinary line after all
                report.reset();
            } else if (c == '\r') {
                report = take_line();
            } else if (c == '\n') {
                report.reset();
                emit(take_line());
            } else if (line.size() < kMaxLogLine) {
                line += c;
            } else {
                cut = true;
            }
        }
    }
    // A last line without its end, or else a last progress report.
    if (!line.empty()) {
        emit(take_line());
    } else if (report) {
        emit(*report);
    }
}

}  // namespace

std::string_view ffmpeg_line_of(std::string_view logged) {
    if (logged.starts_with(kLogPrefix)) logged.remove_prefix(kLogPrefix.size());
    if (logged.ends_with('\n')) logged.remove_suffix(1);
    return logged;
}

void ffmpeg_log_reader(PipeReader child_errors, const LogSink& sink, const WakeEvent* child_gone) {
    run_thread_body("encoder-log", [&] { read_log_lines(child_errors, sink, child_gone); });
}

}  // namespace kestrova
