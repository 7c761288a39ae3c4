// Opening a capture stream from a device label, and what happens to every
// block it delivers.
//
// setup_audio_capture runs on the audio control thread. on_audio_block and
// on_stream_error run on the audio layer's capture thread; on_audio_block
// never blocks, locks or logs, and allocates only the block it hands on.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "audio/audio_host.h"
#include "audio/dsp.h"
#include "base/channel.h"
#include "base/messages.h"

namespace kestrova {

// State owned by one stream's data callback; lives exactly as long as the stream.
struct CaptureContext {
    Sender<AudioLevels> levels_tx;
    Sender<AudioBlock> audio_tx;
    Receiver<NativeLimiter> limiter_rx;
    NativeLimiter limiter;
    unsigned channels = 2;
    float sample_rate = 44100.0f;

    // The limiter's delay line and true-peak history are reserved for this
    // rate and channel count, so sizing them on the first block never
    // allocates.
    CaptureContext(Sender<AudioLevels> levels, Sender<AudioBlock> audio,
                   Receiver<NativeLimiter> limiter_in, unsigned channel_count, float rate);
};

struct CaptureSetup {
    std::unique_ptr<CaptureStream> stream;  // null when nothing could be opened
    // The stream's callback state; read it only once `stream` is gone.
    std::shared_ptr<const CaptureContext> context;
    std::string status;
    uint32_t sample_rate = 44100;
    uint32_t channels = 2;
};

// Where a label points: an output device (loopback) or a capture device of
// the named host, found by exact name.
struct LabelTarget {
    bool loopback = false;
    std::string host_name;  // empty when the label names none
    std::string search_name;
};

LabelTarget resolve_label(std::string_view label);

// Never throws for a failure of the audio layer: every failure is a status
// text. `on_lost` (optional) hears, on the layer's thread, of an error that
// stops the running stream, after its line is logged; it must not wait. The
// stream's limiter starts with the settings of `limiter_settings` (those of
// the stream it replaces), then follows what `limiter_rx` hands over.
CaptureSetup setup_audio_capture(AudioHost& host, const std::string& label,
                                 Sender<AudioLevels> levels_tx, Receiver<NativeLimiter> limiter_rx,
                                 Sender<AudioBlock> audio_tx, ErrorCallback on_lost = {},
                                 const NativeLimiter& limiter_settings = NativeLimiter());

void on_audio_block(CaptureContext& ctx, std::span<const float> input);
void on_audio_block(CaptureContext& ctx, std::span<const int16_t> input);

// Writes the capture error line to standard error.
void on_stream_error(const StreamError& error);

}  // namespace kestrova
