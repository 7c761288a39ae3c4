// The audio layer over the PulseAudio client library. See pulse_host.cpp for
// how PulseAudio is mapped onto hosts, devices and streams.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "audio/audio_host.h"

namespace kestrova {

// The host for the server the client library finds (PULSE_SERVER, the user's
// client.conf, or the default socket). Creating it never fails: a server that
// cannot be reached shows up as a failed enumeration and no default device,
// and every later call tries to connect again.
std::unique_ptr<AudioHost> make_pulse_host();

// What the server granted a running capture stream, for diagnostics.
struct PulseStreamTiming {
    uint32_t fragment_bytes = 0;     // bytes per delivered block, as negotiated
    uint64_t source_latency_us = 0;  // the device's own latency, as the server reports it
    uint64_t latency_us = 0;         // device latency plus data waiting to be read
};

// Empty for a stream of another layer or when the server does not answer.
std::optional<PulseStreamTiming> pulse_stream_timing(CaptureStream& stream);

}  // namespace kestrova
