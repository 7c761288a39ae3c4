// The settings file's text: exact form, round trips and what is rejected.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "config/config.h"

namespace kestrova {
namespace {

// A complete file with non-default values, in a different key order than the
// one written, with unknown keys at every level.
const std::string kValid = R"(  {
  "server": {
    "ip": "radio.example",
    "server_type": "Shoutcast",
    "port": "8010",
    "mountpoint": "stream",
    "username": "dj",
    "password": "secret",
    "extra": [1, {"a": null}]
  },
  "selected_codec": "Mp3",
  "encoder": {
    "bitrate": 192,
    "channels": 1,
    "sample_rate": 44100,
    "mp3_quality": 2,
    "aac_coder": "fast",
    "aac_cutoff": 16000,
    "opus_vbr": false,
    "future": {"nested": {"deeper": [true, false]}}
  },
  "selected_audio_device": "Mic (USB) [PulseAudio]",
  "metadata_file_path": "/home/op/title.txt",
  "limiter_enabled": true,
  "limiter_drive_db": 6.5,
  "limiter_threshold_db": -3,
  "limiter_attack_ms": 0.5,
  "limiter_release_ms": 250.0,
  "window": {"x": 1, "y": 2}
}
)";

// What kValid must parse to; a change to one needs the same change in the other. The server and
// encoder groups are filled by position, so they depend on the order in which the structs declare
// their fields.
AppConfig valid_config() {
    AppConfig c;
    c.selected_codec = AudioCodec::Mp3;
    c.server = {ServerType::Shoutcast, "radio.example", "8010", "stream", "dj", "secret"};
    c.encoder = {192, 1, 44100, 2, "fast", 16000, false};
    c.selected_audio_device = "Mic (USB) [PulseAudio]";
    c.metadata_file_path = "/home/op/title.txt";
    c.limiter_enabled = true;
    c.limiter_drive_db = 6.5f;
    c.limiter_threshold_db = -3.0f;
    c.limiter_attack_ms = 0.5f;
    c.limiter_release_ms = 250.0f;
    return c;
}

// `text` with its only occurrence of `from` replaced by `to`.
std::string edit(std::string text, std::string_view from, std::string_view to) {
    // The result is returned even when an expectation fails, so a mistyped `from` gives back the
    // text unchanged along with the failure.
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // A second match would mean that the edit might hit the wrong place. When nothing was found,
    // at + 1 wraps to 0 and this searches the whole text again, finds nothing and adds no second
    // failure.
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(SettingsText, DefaultsAreWrittenInTheExactFileForm) {
    // Key order, two-space indents and the missing final newline all count. An unset metadata path
    // is written as null, while an unset device is an empty text.
    const std::string expected = R"({
  "selected_codec": "Opus",
  "server": {
    "server_type": "Icecast",
    "ip": "localhost",
    "port": "8000",
    "mountpoint": "/live",
    "username": "source",
    "password": "quillfox907"
  },
  "encoder": {
    "bitrate": 128,
    "channels": 2,
    "sample_rate": 48000,
    "mp3_quality": 0,
    "aac_coder": "twoloop",
    "aac_cutoff": 18000,
    "opus_vbr": true
  },
  "selected_audio_device": "",
  "metadata_file_path": null,
  "limiter_enabled": false,
  "limiter_drive_db": 0.0,
  "limiter_threshold_db": -1.0,
  "limiter_attack_ms": 1.0,
  "limiter_release_ms": 100.0
})";
    EXPECT_EQ(format_settings(AppConfig{}), expected);
}

TEST(SettingsText, ReadsAnyKeyOrderAndIgnoresUnknownKeys) {
    // The server group comes before the codec here, unlike in the written form, and each level has
    // a key that the config has no field for.
    std::optional<AppConfig> parsed = parse_settings(kValid);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, valid_config());
    // A byte-order mark, as some editors write, is allowed.
    EXPECT_EQ(parse_settings("\xEF\xBB\xBF" + kValid), valid_config());
    // Unknown keys are ignored on reading and not carried along, so saving a loaded file drops
    // them.
    std::string written = format_settings(*parsed);
    for (const char* dropped : {"extra", "future", "window"}) {
        EXPECT_EQ(written.find(dropped), std::string::npos) << dropped;
    }
}

TEST(SettingsText, FloatsUseShortestDigitsWithADecimalPointAndReadBackExactly) {
    struct Case {
        float value;
        const char* text;
    };
    // Each value gets the fewest digits that still read back as the same float, and ".0" is added
    // where no decimal point would appear, even before an exponent: 1e-7 becomes "1.0e-7". The
    // smallest denormal is about 1.4e-45, but one digit is enough to tell it from its neighbours.
    // Floats near 123456792 lie 8 apart, and it is written out in full, while 1e10 gets an
    // exponent.
    const Case cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {-1.0f, "-1.0"},
        {100.0f, "100.0"},
        {0.1f, "0.1"},
        {2.5f, "2.5"},
        {-24.0f, "-24.0"},
        {1e-7f, "1.0e-7"},
        {123456792.0f, "123456792.0"},
        {1e10f, "1.0e10"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {-std::numeric_limits<float>::denorm_min(), "-1.0e-45"},
        {std::nextafter(1.0f, 2.0f), "1.0000001"},
    };
    for (const Case& c : cases) {
        AppConfig config;
        config.limiter_threshold_db = c.value;
        std::string text = format_settings(config);
        // The comma and newline pin the end of the number; without them "-1.0" would also match
        // the start of "-1.0e-45".
        EXPECT_NE(text.find(std::string("\"limiter_threshold_db\": ") + c.text + ",\n"),
                  std::string::npos)
            << c.text << "\n"
            << text;
        std::optional<AppConfig> back = parse_settings(text);
        ASSERT_TRUE(back) << c.text;
        // Compares bits because == holds between 0.0 and -0.0 and would miss a lost sign.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back->limiter_threshold_db),
                  std::bit_cast<std::uint32_t>(c.value))
            << c.text;
    }
}

TEST(SettingsText, AwkwardTextsRoundTrip) {
    AppConfig config;
    config.selected_audio_device = "Micrófono «USB» 🎙 [PulseAudio]";
    // Has the characters with short escapes, two control characters without one, a slash and a
    // DEL. The space after \x7f also ends the hex escape, which would otherwise take in the "e".
    config.server.password = "p\"a\\s/s\n\t\r\b\f\x01\x1f\x7f end";
    config.server.ip = "";
    config.metadata_file_path = "/home/José/títulos\u00A0ahora.txt";
    // The largest 64-bit value has no exact double, so reading whole numbers through a double
    // would change it and break the comparison below.
    config.encoder.channels = std::numeric_limits<std::uint64_t>::max();
    config.encoder.bitrate = std::numeric_limits<std::uint32_t>::max();
    std::string text = format_settings(config);
    // Non-ASCII as is; control characters and quotes escaped.
    EXPECT_NE(text.find("\"Micrófono «USB» 🎙 [PulseAudio]\""), std::string::npos);
    // The slash and DEL are written as they are, since JSON does not require escapes for them. The
    // expected text is in three pieces because a raw string cannot hold the \x7f escape.
    EXPECT_NE(text.find(R"("p\"a\\s/s\n\t\r\b\f\u0001\u001f)"
                        "\x7f"
                        R"( end")"),
              std::string::npos)
        << text;
    // The "é" of the path must not be written in escaped form either.
    EXPECT_EQ(text.find("\\u00e9"), std::string::npos);
    std::optional<AppConfig> back = parse_settings(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, config);
}

TEST(SettingsText, UnwritableValuesAreReplacedSoTheFileStillLoads) {
    AppConfig config;
    // 0xC3 opens a two-byte sequence, but 0x28 is "(" and cannot continue it, so only the first
    // byte is replaced and the "(" stays. 0xFF never occurs in UTF-8.
    config.selected_audio_device = "bad \xC3\x28 and \xFF end";
    // JSON has no form for NaN or infinity. Written as they are, they would get the whole file
    // rejected at the next load, so the field's default takes their place.
    config.limiter_drive_db = std::numeric_limits<float>::quiet_NaN();
    config.limiter_release_ms = -std::numeric_limits<float>::infinity();
    std::optional<AppConfig> back = parse_settings(format_settings(config));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->selected_audio_device, "bad \uFFFD( and \uFFFD end");
    EXPECT_EQ(back->limiter_drive_db, AppConfig{}.limiter_drive_db);
    EXPECT_EQ(back->limiter_release_ms, AppConfig{}.limiter_release_ms);
}

TEST(SettingsText, MissingOptionalKeysTakeTheirDefaults) {
    std::string text = kValid;
    // Each edit takes the comma along with the entry, so the rest stays well-formed JSON.
    text = edit(text, R"("mp3_quality": 2,)", "");
    text = edit(text, R"("aac_coder": "fast",)", "");
    text = edit(text, R"("aac_cutoff": 16000,)", "");
    text = edit(text, R"("opus_vbr": false,)", "");
    std::optional<AppConfig> parsed = parse_settings(text);
    ASSERT_TRUE(parsed);
    // The file had 2, "fast", 16000 and false, so these values can only be the defaults.
    EXPECT_EQ(parsed->encoder.mp3_quality, 0u);
    EXPECT_EQ(parsed->encoder.aac_coder, "twoloop");
    EXPECT_EQ(parsed->encoder.aac_cutoff, 18000u);
    EXPECT_TRUE(parsed->encoder.opus_vbr);
    // A required neighbour keeps its value from the file: the defaults fill in single keys, not
    // the whole group.
    EXPECT_EQ(parsed->encoder.bitrate, 192u);

    // The two entries stand for two ways to have no path. The one with a comma is removed, key and
    // all; the one without is replaced by an explicit null. Both must load as unset.
    for (std::string_view path_entry : {R"("metadata_file_path": "/home/op/title.txt",)",
                                        R"("metadata_file_path": "/home/op/title.txt")"}) {
        std::string without = path_entry.back() == ','
                                  ? edit(kValid, path_entry, "")
                                  : edit(kValid, path_entry, R"("metadata_file_path": null)");
        std::optional<AppConfig> loaded = parse_settings(without);
        ASSERT_TRUE(loaded) << path_entry;
        EXPECT_FALSE(loaded->metadata_file_path) << path_entry;
    }
}

TEST(SettingsText, AcceptsValuesAtTheEdgesOfTheirTypes) {
    struct Case {
        const char* from;
        const char* to;
        // A plain function pointer is enough, as the lambdas below capture nothing.
        bool (*check)(const AppConfig&);
    };
    // The whole-number cases are 2^32 - 1 and 2^64 - 1, the largest that fit. "-0" is accepted for
    // an unsigned field because its value is 0, whereas "-1" is rejected in the next test. Float
    // fields also take whole numbers: 2^64 - 1 rounds to 2^64 as a float, and so does the literal
    // it is compared with. The escaped device name has a surrogate pair that must join into one
    // character.
    const Case cases[] = {
        {R"("bitrate": 192)", R"("bitrate": 4294967295)",
         [](const AppConfig& c) { return c.encoder.bitrate == 4294967295u; }},
        {R"("channels": 1)", R"("channels": 18446744073709551615)",
         [](const AppConfig& c) { return c.encoder.channels == 18446744073709551615u; }},
        {R"("bitrate": 192)", R"("bitrate": -0)",
         [](const AppConfig& c) { return c.encoder.bitrate == 0u; }},
        {R"("limiter_drive_db": 6.5)", R"("limiter_drive_db": -24)",
         [](const AppConfig& c) { return c.limiter_drive_db == -24.0f; }},
        {R"("limiter_drive_db": 6.5)", R"("limiter_drive_db": 18446744073709551615)",
         [](const AppConfig& c) { return c.limiter_drive_db == 18446744073709551615.0f; }},
        {R"("limiter_drive_db": 6.5)", R"("limiter_drive_db": 1E-7)",
         [](const AppConfig& c) { return c.limiter_drive_db == 1e-7f; }},
        {R"("limiter_drive_db": 6.5)", R"("limiter_drive_db": 1e-45)",
         [](const AppConfig& c) {
             // 1e-45 lies closer to the smallest denormal, about 1.4e-45, than to zero, so it
             // rounds up to it and is not an underflow.
             return c.limiter_drive_db == std::numeric_limits<float>::denorm_min();
         }},
        {"\"selected_audio_device\": \"Mic (USB) [PulseAudio]\"",
         R"("selected_audio_device": "\u00e9\ud83c\udf99")",
         [](const AppConfig& c) { return c.selected_audio_device == "é🎙"; }},
    };
    for (const Case& c : cases) {
        std::optional<AppConfig> parsed = parse_settings(edit(kValid, c.from, c.to));
        ASSERT_TRUE(parsed) << c.to;
        EXPECT_TRUE(c.check(*parsed)) << c.to;
    }
}

// One bad value costs the whole file: parse_settings gives either a complete config or none, so a
// caller never gets a mix of read values and defaults taken for broken ones.
TEST(SettingsText, RejectsTheWholeFile) {
    struct Case {
        const char* why;
        std::string text;
    };
    const Case cases[] = {
        // missing required keys
        {"no encoder object",
         edit(kValid,
              kValid.substr(kValid.find(R"("encoder")"),
                            kValid.find(R"("selected_audio)") - kValid.find(R"("encoder")")),
              "")},
        {"no selected_codec", edit(kValid, R"("selected_codec": "Mp3",)", "")},
        {"no password", edit(kValid, R"("password": "secret",)", "")},
        {"no bitrate", edit(kValid, R"("bitrate": 192,)", "")},
        {"no limiter_release_ms", edit(kValid, R"("limiter_release_ms": 250.0,)", "")},
        // duplicate keys, at any depth
        {"duplicate top key", edit(kValid, R"("limiter_enabled": true,)",
                                   R"("limiter_enabled": true, "limiter_enabled": true,)")},
        {"duplicate server key",
         edit(kValid, R"("ip": "radio.example",)", R"("ip": "radio.example", "ip": "x",)")},
        {"duplicate through an escape",
         edit(kValid, R"("ip": "radio.example",)", R"("ip": "radio.example", "\u0069p": "x",)")},
        {"duplicate unknown key", edit(kValid, R"({"x": 1, "y": 2})", R"({"x": 1, "x": 2})")},
        {"duplicate in an unknown array", edit(kValid, R"({"a": null})", R"({"a": 1, "a": 1})")},
        // wrong types
        {"port as number", edit(kValid, R"("port": "8010")", R"("port": 8010)")},
        {"bitrate as float", edit(kValid, R"("bitrate": 192)", R"("bitrate": 192.0)")},
        {"bitrate as text", edit(kValid, R"("bitrate": 192)", R"("bitrate": "192")")},
        {"bitrate in exponent form", edit(kValid, R"("bitrate": 192)", R"("bitrate": 1.92e2)")},
        {"boolean as text",
         edit(kValid, R"("limiter_enabled": true)", R"("limiter_enabled": "true")")},
        {"float as text",
         edit(kValid, R"("limiter_drive_db": 6.5)", R"("limiter_drive_db": "6.5")")},
        {"server as array",
         edit(kValid, R"("selected_codec": "Mp3",)", R"("selected_codec": "Mp3", "server": [],)")},
        {"encoder as null", edit(kValid, R"("selected_codec": "Mp3",)",
                                 R"("selected_codec": "Mp3", "encoder": null,)")},
        {"null device", edit(kValid, "\"Mic (USB) [PulseAudio]\"", "null")},
        {"null opus_vbr", edit(kValid, R"("opus_vbr": false)", R"("opus_vbr": null)")},
        {"metadata path as number", edit(kValid, R"("/home/op/title.txt")", "5")},
        {"codec as number", edit(kValid, R"("selected_codec": "Mp3")", R"("selected_codec": 0)")},
        // out of range
        {"negative bitrate", edit(kValid, R"("bitrate": 192)", R"("bitrate": -1)")},
        {"bitrate past 32 bits", edit(kValid, R"("bitrate": 192)", R"("bitrate": 4294967296)")},
        {"negative channels", edit(kValid, R"("channels": 1)", R"("channels": -1)")},
        {"channels past 64 bits",
         edit(kValid, R"("channels": 1)", R"("channels": 18446744073709551616)")},
        {"float overflow",
         edit(kValid, R"("limiter_drive_db": 6.5)", R"("limiter_drive_db": 1e39)")},
        {"float underflow",
         edit(kValid, R"("limiter_drive_db": 6.5)", R"("limiter_drive_db": 1e-50)")},
        // enum names
        {"lower-case codec", edit(kValid, R"("Mp3")", R"("mp3")")},
        {"upper-case codec", edit(kValid, R"("Mp3")", R"("MP3")")},
        {"unknown codec", edit(kValid, R"("Mp3")", R"("Vorbis")")},
        {"lower-case server type", edit(kValid, R"("Shoutcast")", R"("shoutcast")")},
        // text after the object
        {"trailing word", kValid + "x"},
        {"second object", kValid + "{}"},
        {"trailing comma", kValid + ","},
        {"comment", kValid + "// note"},
        // encoding
        {"invalid UTF-8 in a text", edit(kValid, "radio.example", "radio\xC3\x28")},
        {"overlong UTF-8", edit(kValid, "radio.example", "radio\xC0\xAF")},
        {"UTF-8 surrogate", edit(kValid, "radio.example", "radio\xED\xA0\x80")},
        {"escaped lone surrogate", edit(kValid, "radio.example", R"(radio\ud800)")},
        {"raw control character", edit(kValid, "radio.example", "radio\x01")},
        {"Latin-1 file", edit(kValid, "radio.example",
                              "r\xE1"
                              "dio")},
        // not an object at the top
        {"empty", ""},
        {"blank", " \n\t "},
        {"array", "[" + kValid + "]"},
        {"text", R"("settings")"},
        {"null", "null"},
        {"number", "1"},
        {"truncated", kValid.substr(0, kValid.size() / 2)},
    };
    // Most cases are built from kValid, so it must load first; if it did not, their rejections
    // would prove nothing.
    ASSERT_TRUE(parse_settings(kValid));
    for (const Case& c : cases) {
        EXPECT_FALSE(parse_settings(c.text)) << c.why;
    }
}

TEST(SettingsText, SaysWhyAFileIsRejected) {
    struct Case {
        std::string text;
        std::string why;
    };
    // Keys inside a group are named with the group in front, as in "server.ip", and top-level keys
    // stand alone. A wrong type and an unacceptable value share one message: the number 8010 for a
    // text, -1 for an unsigned field and "mp3" for the codec all read the same way.
    const Case cases[] = {
        {edit(kValid, R"("password": "secret",)", ""), R"(missing key "server.password")"},
        {edit(kValid, R"("selected_codec": "Mp3",)", ""), R"(missing key "selected_codec")"},
        {edit(kValid, R"("port": "8010")", R"("port": 8010)"),
         R"(wrong type or value for "server.port")"},
        {edit(kValid, R"("bitrate": 192)", R"("bitrate": -1)"),
         R"(wrong type or value for "encoder.bitrate")"},
        {edit(kValid, R"("Mp3")", R"("mp3")"), R"(wrong type or value for "selected_codec")"},
        {edit(kValid, R"("ip": "radio.example",)", R"("ip": "radio.example", "ip": "x",)"),
         R"(duplicate key "server.ip")"},
        {edit(kValid, "radio.example", "radio\xC3\x28"), "not valid UTF-8"},
        {"[]", "not one JSON object"},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that each case starts with an empty text and cannot pass on
        // the message of the one before.
        std::string why;
        EXPECT_FALSE(parse_settings(c.text, &why)) << c.why;
        EXPECT_EQ(why, c.why);
    }
    std::string why;
    // The first 40 bytes end inside the server's "ip" text, so the string and both objects are
    // left open. Only the phrase "syntax error" is looked for, which leaves the rest of the
    // message free to change.
    EXPECT_FALSE(parse_settings(kValid.substr(0, 40), &why));
    EXPECT_NE(why.find("syntax error"), std::string::npos) << why;
}

}  // namespace
}  // namespace kestrova
