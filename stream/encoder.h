// The encoder child process: where the program is found, its command line
// per codec, and two of the data paths through its pipes (PCM in,
// diagnostics); the encoded bytes out are the encoder run's (encoder_run.h).
//
// Threads: pcm_feeder runs on its own thread (the only writer of the child's
// standard input), ffmpeg_log_reader on another (the only reader of its
// standard error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/messages.h"
#include "config/config.h"
#include "platform/child_process.h"
#include "platform/text.h"
#include "platform/wake_event.h"

namespace kestrova {

// Fixed for a whole transmission, reconnections included.
struct EncoderParams {
    AudioCodec codec = AudioCodec::Opus;
    uint32_t device_sample_rate = 48000;  // Hz, what the capture delivers
    uint32_t device_channels = 2;
    uint32_t sample_rate = 48000;  // Hz, what the encoder outputs
    uint64_t channels = 2;         // 1 gives mono, anything else stereo
    uint32_t bitrate = 128;        // kbit/s
    uint32_t mp3_quality = 0;
    std::string aac_coder = "twoloop";
    uint32_t aac_cutoff = 18000;  // Hz
    bool opus_vbr = true;
    // Opus goes out in Ogg pages of about 100 ms, so a listener hears it
    // within a few hundred milliseconds; the encoder's own one-second pages
    // (a second of delay each) suit players that want fewer, longer pages.
    bool ogg_one_second_pages = false;
};

EncoderParams make_encoder_params(AudioCodec codec, const EncoderSettings& settings,
                                  uint32_t device_sample_rate, uint32_t device_channels);

const char* codec_content_type(AudioCodec codec);
const char* codec_display_name(AudioCodec codec);

// The encoder program ("ffmpeg", "ffmpeg.exe" on Windows) beside our own
// executable when one exists there, else the bare name for the PATH search.
std::string find_ffmpeg();
// The same rule for a given executable path (empty: no path known).
std::string find_ffmpeg_beside(const std::filesystem::path& executable);

std::vector<std::string> build_ffmpeg_args(const EncoderParams& params);

// The same arguments with the title as stream metadata (unchanged when the
// title is empty).
std::vector<std::string> ffmpeg_args_with_title(const EncoderParams& params,
                                                const std::string& title);

// "[Encoder] Device: ..." line written before the child starts.
std::string encoder_log_line(const EncoderParams& params);

// Float to 16-bit conversion with triangular dither from a 32-bit xorshift
// generator. Each feeder owns one, so every child gets the same sequence.
class DitherConverter {
  public:
    // Converts n interleaved samples; out must hold n values.
    void convert(const float* in, size_t n, int16_t* out);

  private:
    uint32_t state_ = 0xACE1;
};

// Feeds audio blocks as 16-bit little-endian PCM to the child until the
// channel closes, the stop flag is seen, or a write fails; closes the pipe.
// It sleeps in the channel's receive: to end it while no audio arrives, set
// the stop flag or `connection_over` (optional), then call wake_receivers()
// on the channel.
//
// For a chain of children, `handover` (optional) brings the standard input
// of the next child. From the next block on audio goes there and the old
// input is closed, so the old child ends its stream with exactly the audio it
// was given and no block is lost or doubled between the two.
void pcm_feeder(Receiver<AudioBlock> audio_rx, StopFlag stop_flag, PipeWriter child_input,
                StopFlag connection_over = nullptr,
                std::optional<Receiver<PipeWriter>> handover = std::nullopt);

// Passes each line of the child's diagnostics to `sink` as "[FFmpeg] {}\n"
// (stderr when no sink is given). Lines end at "\n", "\r\n" or a lone "\r";
// a line ended by a lone "\r" (a progress report) is passed on only when
// nothing follows it. Lines that are not UTF-8 are skipped; a very long line
// is cut, with "…" at the cut.
//
// Reads to the end of the diagnostics, or, once `child_gone` (optional) is
// set, until the pipe holds nothing more. Whoever sets it must have reaped
// the child first, so that all it wrote is in the pipe: the end of file may
// never come while another process holds the write end (under Wine, the
// desktop process that the child started holds its standard error for as
// long as any process uses the desktop).
using LogSink = std::function<void(std::string_view)>;
void ffmpeg_log_reader(PipeReader child_errors, const LogSink& sink = {},
                       const WakeEvent* child_gone = nullptr);

// The child's own line in a text that ffmpeg_log_reader passed to its sink.
std::string_view ffmpeg_line_of(std::string_view logged);

}  // namespace kestrova
