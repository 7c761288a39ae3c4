#include "stream/encoder.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <system_error>

#include "platform/thread_name.h"
#include "stream/log.h"
#include "stream/net.h"
#include "stream/text_fill.h"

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
    const std::string bare = "ffmpeg";
    if (executable.empty() || !executable.has_parent_path()) return bare;
    std::filesystem::path candidate = executable.parent_path() / bare;
    std::error_code ec;
    if (!std::filesystem::exists(candidate, ec)) return bare;
    return candidate.string();
}

std::string find_ffmpeg() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) self.clear();
    return find_ffmpeg_beside(self);
}

std::vector<std::string> build_ffmpeg_args(const EncoderParams& p) {
    const std::string layout = p.channels == 1 ? "mono" : "stereo";
    const std::string bitrate = std::to_string(p.bitrate) + "k";
    std::vector<std::string> args = {
        "-f",   "s16le",
        "-ar",  std::to_string(p.device_sample_rate),
        "-ac",  std::to_string(p.device_channels),
        "-i",   "pipe:0",
        "-af",  fill_text("aresample=osr={}:ochl={}", p.sample_rate, layout),
        "-c:a",
    };
    std::vector<std::string> tail;
    switch (p.codec) {
        case AudioCodec::Mp3:
            tail = {"libmp3lame", "-q:a",  std::to_string(p.mp3_quality), "-b:a", bitrate, "-f",
                    "mp3",        "pipe:1"};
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
                    "10",
                    "-f",
                    "ogg",
                    "pipe:1"};
            break;
    }
    args.insert(args.end(), tail.begin(), tail.end());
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

void pcm_feeder(Receiver<AudioBlock> audio_rx, StopFlag stop_flag, UniqueFd child_stdin,
                StopFlag connection_over) {
    static_assert(std::endian::native == std::endian::little,
                  "the pipe carries little-endian samples written as they lie in memory");
    set_current_thread_name("pcm-feeder");
    ignore_sigpipe();  // a child that went away must fail the write, not end the program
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
        if (stop_flag->load(std::memory_order_acquire)) break;  // the block is dropped
        if (block.empty()) continue;
        pcm.resize(block.size());
        dither.convert(block.data(), block.size(), pcm.data());
        if (!write_all(child_stdin.get(), pcm.data(), pcm.size() * sizeof(int16_t))) break;
    }
    // child_stdin closes here: the child sees end of input, flushes and exits.
}

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (i + len <= s.size() && is_valid_utf8(s.substr(i, len))) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

void ffmpeg_log_reader(UniqueFd child_stderr, const LogSink& sink) {
    set_current_thread_name("encoder-log");
    auto emit = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!is_valid_utf8(line)) return;
        std::string text = fill_text("[FFmpeg] {}\n", line);
        if (sink) {
            sink(text);
        } else {
            log_line(text);
        }
    };
    std::array<char, 8192> buffer;
    std::string pending;
    for (;;) {
        ssize_t n = ::read(child_stderr.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer.data(), static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            emit(std::string_view(pending).substr(start, nl - start));
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) emit(pending);  // a last line without its "\n"
}

namespace {

using Clock = std::chrono::steady_clock;
// How often a pump with nothing to do looks at the stop flag. Output,
// a closing peer or a writable socket wake it at once.
constexpr auto kSlice = std::chrono::milliseconds(500);
constexpr auto kStallLimit = std::chrono::seconds(8);

bool stopped(const StopFlag& flag) {
    return flag && flag->load(std::memory_order_acquire);
}

// send() that gives up when the peer has taken no data for kStallLimit (a
// server that stopped reading: below Icecast's own 10 s source timeout, so
// the reconnection starts before the server drops the source), or for
// `grace` once the stop flag is set.
bool send_chunk(int socket_fd, const char* p, size_t size, const StopFlag& stop_flag,
                std::chrono::milliseconds grace) {
    auto last_progress = Clock::now();
    while (size > 0) {
        ssize_t n = ::send(socket_fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            size -= static_cast<size_t>(n);
            last_progress = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto waited = Clock::now() - last_progress;
        if (waited > kStallLimit || (stopped(stop_flag) && waited > grace)) return false;
        pollfd pfd{socket_fd, POLLOUT, 0};
        if (::poll(&pfd, 1, static_cast<int>(kSlice.count())) < 0 && errno != EINTR) return false;
    }
    return true;
}

// The server has nothing to say once it accepted the source: readable means
// it closed the connection or the connection failed. Anything it did send
// is read and dropped. False when the connection is gone.
bool socket_still_open(int socket_fd) {
    char sink[512];
    for (;;) {
        ssize_t n = ::recv(socket_fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

}  // namespace

PumpResult pump_encoded_output(int child_stdout, int socket_fd, const StopFlag& stop_flag,
                               std::chrono::milliseconds stop_grace,
                               const std::function<void()>& on_stop) {
    std::array<char, 8192> chunk;
    std::optional<Clock::time_point> stop_seen;
    for (;;) {
        // The encoder's output, and the socket for a peer that closes while
        // no audio flows (nothing would be written to notice it).
        pollfd fds[2] = {{child_stdout, POLLIN, 0}, {socket_fd, POLLIN | POLLRDHUP, 0}};
        int rc = ::poll(fds, 2, static_cast<int>(kSlice.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return PumpResult::EncoderEnded;
        if (fds[1].revents != 0 && !socket_still_open(socket_fd)) {
            log_line("[Stream] Socket desconectado\n");
            return PumpResult::SocketFailed;
        }
        if (fds[0].revents == 0) {
            if (stopped(stop_flag)) {
                if (!stop_seen) {
                    stop_seen = Clock::now();
                    // A feeder waiting for audio that does not come ends
                    // now, so the child sees the end of its input.
                    if (on_stop) on_stop();
                }
                if (Clock::now() - *stop_seen > stop_grace) return PumpResult::EncoderEnded;
            }
            continue;
        }
        ssize_t n = ::read(child_stdout, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return PumpResult::EncoderEnded;
        if (!send_chunk(socket_fd, chunk.data(), static_cast<size_t>(n), stop_flag, stop_grace)) {
            log_line("[Stream] Socket desconectado\n");
            return PumpResult::SocketFailed;
        }
    }
}

}  // namespace kestrova
