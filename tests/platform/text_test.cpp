// UTF-8 and Base64, the helpers every module shares.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kestrova {
namespace {

TEST(Utf8, WellFormedSequencesOnly) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const Case cases[] = {
        {"", true, ""},
        {"Canción 🎵", true, "Canción 🎵"},
        {"\xC3", false, r},                              // cut off
        {"a\xC3(", false, "a" + r + "("},                // lead without continuation
        {"\xC0\xAF", false, r + r},                      // overlong "/"
        {"\xE0\x80\xAF", false, r + r + r},              // overlong, three bytes
        {"\xED\xA0\x80", false, r + r + r},              // surrogate U+D800
        {"\xF4\x90\x80\x80", false, r + r + r + r},      // past U+10FFFF
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF itself
        {"\xFF\xFE ok", false, r + r + " ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.lossy;
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy);
    }
    EXPECT_EQ(utf8_code_point("é", 0, utf8_sequence_length("é", 0)), U'é');
    EXPECT_EQ(utf8_code_point("\u3000", 0, 3), U'\u3000');
}

TEST(Base64, KnownTextsBothWays) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"admin:", "YWRtaW46"},
        {"source:quillfox907", "c291cmNlOnF1aWxsZm94OTA3"},
        {"\xff\xfe?", "//4/"},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(base64_encode(plain), text);
        EXPECT_EQ(base64_decode(text), plain) << text;
    }
}

TEST(Base64, RoundTripsAnyBytes) {
    std::mt19937 random(11);
    for (std::size_t size = 0; size < 70; ++size) {
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << size;
    }
}

TEST(Base64, RejectsAnythingButTheStrictForm) {
    // A stored password that is not Base64 is read as plain text, so the
    // decoder must not accept near misses.
    for (const char* text : {"Zg", "Zg=", "Zm9v\n", "Zm 9v", "Zh==", "Zm9=", "=Zm9",
                             "Z===", "Zg==Zg==", "Zm9v*A==", "hunter2"}) {
        EXPECT_FALSE(base64_decode(text).has_value()) << text;
    }
}

TEST(Texts, TrimsUnicodeWhiteSpaceAtBothEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {"   Título con espacios\n", "Título con espacios"},
        {"\t Línea uno\r\nLínea dos \r\n", "Línea uno\r\nLínea dos"},
        {"\u00A0\u3000Canción\u2003\u2028", "Canción"},  // no-break, ideographic, em, line sep.
        {"\u200BZero width stays\u200B", "\u200BZero width stays\u200B"},  // not white space
        {" \n\t ", ""},
        {"é", "é"},
        // Not UTF-8 (a server's page may hold anything): left as it is.
        {"\x87\x87\x87\x87\x87 x \x87\x87\x87\x87\x87\x87",
         "\x87\x87\x87\x87\x87 x \x87\x87\x87\x87\x87\x87"},
        {" \xE0\x80 ", "\xE0\x80"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_whitespace(in), out) << in;
}

}  // namespace
}  // namespace kestrova
