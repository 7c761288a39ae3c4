// The platform-neutral part of opening a WASAPI stream: formats, flags, the
// order of the client calls and the texts of their failures, with the two
// calls scripted. (The calls themselves run only on Windows.)
#include "audio/wasapi_open.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::wasapi {
namespace {

// Stands in for the two client calls: returns the scripted codes and keeps what it was given. The
// default code 0 means success, so a fresh object lets an open go through.
struct ScriptedCalls final : CaptureClientCalls {
    uint32_t initialize_result = 0;
    uint32_t service_result = 0;
    std::vector<std::string> calls;
    uint32_t flags = 0;
    WaveFormat format;

    uint32_t initialize(uint32_t f, const WaveFormat& w) override {
        // Recorded whatever the result, so a failing call is still listed and a missing entry
        // means the call was not made.
        calls.push_back("Initialize");
        flags = f;
        format = w;
        return initialize_result;
    }
    uint32_t get_capture_client() override {
        calls.push_back("GetService");
        return service_result;
    }
    // Ignores the code; this text in an error shows that the opener asked the system for its
    // wording.
    std::string system_text(uint32_t) override { return "Catastrophic failure"; }
};

TEST(WasapiOpen, MixFormatsGiveTheirSampleType) {
    struct Case {
        WaveFormat mix;
        SampleType type;
    };
    // With the extensible tag the second field decides between float and PCM; with a plain tag it
    // is 0 and the tag itself decides. The width counts too: PCM is i16 at 16 bits but other at 24
    // or 32, and float at 64 bits is other.
    const Case cases[] = {
        {{kFormatExtensible, kFormatFloat, 2, 48000, 32}, SampleType::f32},
        {{kFormatFloat, 0, 1, 44100, 32}, SampleType::f32},
        {{kFormatExtensible, kFormatPcm, 2, 44100, 16}, SampleType::i16},
        {{kFormatPcm, 0, 2, 48000, 16}, SampleType::i16},
        {{kFormatExtensible, kFormatPcm, 2, 48000, 24}, SampleType::other},
        {{kFormatExtensible, kFormatPcm, 2, 48000, 32}, SampleType::other},
        {{kFormatFloat, 0, 2, 48000, 64}, SampleType::other},
    };
    for (const Case& c : cases) {
        StreamFormat f = stream_format_of(c.mix);
        EXPECT_EQ(f.sample_type, c.type) << c.mix.tag << "/" << c.mix.bits_per_sample;
        EXPECT_EQ(f.channels, c.mix.channels);
        EXPECT_EQ(f.sample_rate, c.mix.sample_rate);
        // Only f32 and i16 are converted back; a stream of type other is refused on opening, as a
        // later test checks.
        if (c.type != SampleType::other) {
            EXPECT_EQ(stream_format_of(wave_format_for(f)).sample_type, c.type);  // round trip
        }
    }
}

TEST(WasapiOpen, LoopbackOnlyForRenderEndpointsAndBothCallsInOrder) {
    for (bool loopback : {false, true}) {
        // Fresh for each pass, so the call list starts empty and the flags belong to this open
        // alone.
        ScriptedCalls calls;
        AudioStatus opened = open_capture_client(calls, {2, 48000, SampleType::i16}, loopback);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(calls.calls, (std::vector<std::string>{"Initialize", "GetService"}));
        // Compared as a truth value, so the flag must be present with loopback and absent without
        // it, while the event flag below is required both ways.
        EXPECT_EQ((calls.flags & kStreamFlagsLoopback) != 0, loopback);
        EXPECT_NE(calls.flags & kStreamFlagsEventCallback, 0u);
        // The i16 request must arrive at Initialize as 16 bits per sample.
        EXPECT_EQ(calls.format.bits_per_sample, 16);
        EXPECT_EQ(calls.format.sample_rate, 48000u);
    }
}

TEST(WasapiOpen, FailuresOfEitherCallBecomeTheirText) {
    struct Case {
        uint32_t initialize, service;
        // The calls expected to be made: a failing Initialize ends the opening, so GetService
        // appears only where Initialize returned 0.
        std::vector<std::string> calls;
        std::string text;
    };
    // Codes with a known name are reported by that name; 0x8000FFFF has none here and takes the
    // text from system_text(). The number follows in brackets in either case.
    const Case cases[] = {
        // Wine 8 on a render endpoint: Initialize takes the loopback flag,
        // GetService refuses.
        {0, 0x88890003, {"Initialize", "GetService"}, "AUDCLNT_E_WRONG_ENDPOINT_TYPE (0x88890003)"},
        {0x88890008, 0, {"Initialize"}, "AUDCLNT_E_UNSUPPORTED_FORMAT (0x88890008)"},
        {0x88890004, 0, {"Initialize"}, "AUDCLNT_E_DEVICE_INVALIDATED (0x88890004)"},
        {0x8000FFFF, 0, {"Initialize"}, "Catastrophic failure (0x8000FFFF)"},
    };
    for (const Case& c : cases) {
        ScriptedCalls calls;
        calls.initialize_result = c.initialize;
        calls.service_result = c.service;
        AudioStatus opened = open_capture_client(calls, {2, 48000, SampleType::f32}, true);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.text);
        EXPECT_EQ(calls.calls, c.calls);
    }
    // Both scripted results are success, so this failure can only come from the sample type being
    // refused, and that must happen before the first call.
    ScriptedCalls untouched;
    EXPECT_FALSE(open_capture_client(untouched, {2, 48000, SampleType::other}, false));
    EXPECT_TRUE(untouched.calls.empty());
    // Without a client to ask for a system text, an unnamed code is given as its bare number.
    EXPECT_EQ(hresult_text(0x80004005), "HRESULT 0x80004005");
}

}  // namespace
}  // namespace kestrova::wasapi
