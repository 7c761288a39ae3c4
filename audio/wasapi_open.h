// The platform-neutral part of opening a WASAPI capture stream: which stream
// flags, which wave format, the order of the two calls that differ between a
// capture endpoint and a render endpoint captured in loopback
// (IAudioClient::Initialize, then GetService for the capture client), and the
// texts of their failures. wasapi_host.cpp puts the real COM calls behind
// CaptureClientCalls; the tests use a scripted one, so this runs on Linux.
//
// Thread safety: no shared state.
#pragma once

#include <cstdint>
#include <string>

#include "audio/audio_host.h"

namespace kestrova::wasapi {

// Values from audioclient.h / mmreg.h, kept here so the logic compiles everywhere.
inline constexpr uint32_t kStreamFlagsLoopback = 0x00020000;  // AUDCLNT_STREAMFLAGS_LOOPBACK
inline constexpr uint32_t kStreamFlagsEventCallback =
    0x00040000;                                        // AUDCLNT_STREAMFLAGS_EVENTCALLBACK
inline constexpr uint16_t kFormatPcm = 0x0001;         // WAVE_FORMAT_PCM
inline constexpr uint16_t kFormatFloat = 0x0003;       // WAVE_FORMAT_IEEE_FLOAT
inline constexpr uint16_t kFormatExtensible = 0xFFFE;  // WAVE_FORMAT_EXTENSIBLE

// The fields of a WAVEFORMATEX(TENSIBLE) that decide the sample type.
struct WaveFormat {
    uint16_t tag = kFormatFloat;  // for kFormatExtensible, `sub_tag` holds the real one
    uint16_t sub_tag = 0;         // first two bytes of the extensible sub-format GUID
    uint16_t channels = 2;
    uint32_t sample_rate = 48000;
    uint16_t bits_per_sample = 32;
};

// The stream format that a device's mix format gives: float for 32-bit
// IEEE float, i16 for 16-bit PCM, `other` for anything else.
StreamFormat stream_format_of(const WaveFormat& mix);

// The wave format asked of Initialize for a stream format (f32 or i16).
WaveFormat wave_format_for(const StreamFormat& format);

// Flags for Initialize in shared mode: event driven, plus loopback when a
// render endpoint is captured.
uint32_t stream_flags(bool loopback);

// "AUDCLNT_E_WRONG_ENDPOINT_TYPE (0x88890003)" for the audio client's own
// codes; for others `system_text` (the system's message) when given, with the
// code.
std::string hresult_text(uint32_t hr, const std::string& system_text = {});

// The two calls on one IAudioClient, as HRESULTs.
class CaptureClientCalls {
  public:
    virtual ~CaptureClientCalls() = default;
    virtual uint32_t initialize(uint32_t flags, const WaveFormat& format) = 0;
    virtual uint32_t get_capture_client() = 0;
    // The system's message for a code (FormatMessage), empty when it has none.
    virtual std::string system_text(uint32_t hr) = 0;
};

// Initialize, then GetService; the first failure's text, or success.
AudioStatus open_capture_client(CaptureClientCalls& calls, const StreamFormat& format,
                                bool loopback);

}  // namespace kestrova::wasapi
