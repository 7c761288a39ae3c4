/*
 * Translates between wave format fields and the stream format used by the rest of the audio layer,
 * and turns the two-step opening of a capture client into one status. Opening checks the sample
 * type, builds the flags and wave format, then makes the calls in order, stopping at the first
 * failure. Failures are returned as text built from the result code. No state is kept between
 * calls; whatever the calls obtain stays with the caller's object.
 */
#include "audio/wasapi_open.h"

#include <array>
#include <cstdio>
#include <string_view>
#include <utility>

namespace kestrova::wasapi {

StreamFormat stream_format_of(const WaveFormat& mix) {
    StreamFormat format;
    format.channels = mix.channels;
    format.sample_rate = mix.sample_rate;
    // Tag and width must both match: extensible with sub-tag 3 and 32 bits gives f32, while 24-bit
    // PCM gives `other`.
    const uint16_t tag = mix.tag == kFormatExtensible ? mix.sub_tag : mix.tag;
    if (tag == kFormatFloat && mix.bits_per_sample == 32) {
        format.sample_type = SampleType::f32;
    } else if (tag == kFormatPcm && mix.bits_per_sample == 16) {
        format.sample_type = SampleType::i16;
    } else {
        format.sample_type = SampleType::other;
    }
    return format;
}

// Everything except i16 becomes 32-bit float, `other` included, so callers must reject `other`
// first, as open_capture_client does.
WaveFormat wave_format_for(const StreamFormat& format) {
    WaveFormat wave;
    const bool i16 = format.sample_type == SampleType::i16;
    wave.tag = kFormatExtensible;
    wave.sub_tag = i16 ? kFormatPcm : kFormatFloat;
    wave.channels = static_cast<uint16_t>(format.channels);
    wave.sample_rate = format.sample_rate;
    wave.bits_per_sample = i16 ? 16 : 32;
    return wave;
}

uint32_t stream_flags(bool loopback) {
    return kStreamFlagsEventCallback | (loopback ? kStreamFlagsLoopback : 0);
}

std::string hresult_text(uint32_t hr, const std::string& system_text) {
    static constexpr std::array<std::pair<uint32_t, std::string_view>, 14> kNames = {{
        {0x88890001, "AUDCLNT_E_NOT_INITIALIZED"},
        {0x88890002, "AUDCLNT_E_ALREADY_INITIALIZED"},
        {0x88890003, "AUDCLNT_E_WRONG_ENDPOINT_TYPE"},
        {0x88890004, "AUDCLNT_E_DEVICE_INVALIDATED"},
        {0x88890006, "AUDCLNT_E_BUFFER_TOO_LARGE"},
        {0x88890008, "AUDCLNT_E_UNSUPPORTED_FORMAT"},
        {0x8889000A, "AUDCLNT_E_DEVICE_IN_USE"},
        {0x88890010, "AUDCLNT_E_SERVICE_NOT_RUNNING"},
        {0x88890013, "AUDCLNT_E_EVENTHANDLE_NOT_SET"},
        {0x88890016, "AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED"},
        {0x88890019, "AUDCLNT_E_BUFFER_SIZE_ERROR"},
        {0x8889001A, "AUDCLNT_E_CPUUSAGE_EXCEEDED"},
        {0x88890021, "AUDCLNT_E_RESOURCES_INVALIDATED"},
        {0x80070490, "E_NOTFOUND"},
    }};
    char code[16];
    // Needs 11 bytes with the terminator: "0x", then eight digits.
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    for (const auto& [value, name] : kNames) {
        if (value == hr) return std::string(name) + " (" + code + ")";
    }
    // For example, 0x80070005 gives "HRESULT 0x80070005" when there is no system text.
    if (!system_text.empty()) return system_text + " (" + code + ")";
    return std::string("HRESULT ") + code;
}

namespace {

// The top bit of an HRESULT marks failure, so nonzero success codes such as S_FALSE (1) pass.
bool failed(uint32_t hr) {
    return (hr & 0x80000000u) != 0;
}

}  // namespace

AudioStatus open_capture_client(CaptureClientCalls& calls, const StreamFormat& format,
                                bool loopback) {
    if (format.sample_type != SampleType::f32 && format.sample_type != SampleType::i16) {
        return AudioStatus::failure(hresult_text(0x88890008));
    }
    // Must come first: GetService fails on a client that has not been initialised.
    uint32_t hr = calls.initialize(stream_flags(loopback), wave_format_for(format));
    if (failed(hr)) return AudioStatus::failure(hresult_text(hr, calls.system_text(hr)));
    // Wine accepts the loopback flag in Initialize but fails here with
    // AUDCLNT_E_WRONG_ENDPOINT_TYPE: that must stay an ordinary failure.
    hr = calls.get_capture_client();
    if (failed(hr)) return AudioStatus::failure(hresult_text(hr, calls.system_text(hr)));
    return AudioStatus(std::monostate{});
}

}  // namespace kestrova::wasapi
