/*
 * Checks, decodes and trims UTF-8 text and converts bytes to and from Base64. utf8_sequence_length
 * alone decides what is well formed; validation, lossy decoding, code point reading and trimming
 * all rest on its answer, with 0 for bytes that form no sequence. The Base64 functions share one
 * alphabet, and the decoding table is built from it at compile time, so the two directions cannot
 * drift apart.
 */
#include "platform/text.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kestrova {

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // Includes the bounds check, so a sequence cut off by the end of the text fails like one with
    // a wrong byte.
    auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
        return k < s.size() && byte(k) >= lo && byte(k) <= hi;
    };
    if (i >= s.size()) return 0;
    unsigned lead = byte(i);
    if (lead < 0x80) return 1;
    // Leads 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which fit
    // in one byte.
    if (lead >= 0xC2 && lead <= 0xDF) return in(i + 1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // After 0xE0, a second byte below 0xA0 would encode less than U+0800, an overlong form.
        // After 0xED, one above 0x9F would reach the surrogates from U+D800.
        unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
        unsigned hi = lead == 0xED ? 0x9F : 0xBF;
        return in(i + 1, lo, hi) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // F0 90 80 80 is U+10000, the first value that needs four bytes; F4 8F BF BF is U+10FFFF,
        // the last one allowed.
        unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
        unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
        return in(i + 1, lo, hi) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte only, so a valid character right after a broken sequence
            // survives: E2 82 41 gives two U+FFFD and then "A".
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

char32_t utf8_code_point(std::string_view s, std::size_t i, std::size_t length) {
    // Bytes that are no well-formed sequence of that length (text read from
    // a server may hold anything) give U+FFFD.
    if (length == 0 || utf8_sequence_length(s, i) != length) return U'\uFFFD';
    auto lead = static_cast<unsigned char>(s[i]);
    if (length == 1) return lead;
    // Keeps the payload bits of the lead: five, four or three for lengths 2, 3 and 4. For E2 82 AC
    // that is 2, then 2 << 6 | 2 = 130, then 130 << 6 | 0x2C = 0x20AC.
    char32_t cp = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    return cp;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet map to -1. That includes '=', so padding passes only where
// base64_decode expects it.
constexpr std::array<int8_t, 256> make_decode_table() {
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t left = bytes.size() - i;
    if (left > 0) {
        // Missing bytes count as zero bits: "M" (0x4D) gives the indexes 19 and 16, so "TQ==".
        uint32_t v = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // The length is a multiple of four here, so text that is not empty has a second-to-last
    // character to look at.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            int8_t d = kDecode[static_cast<unsigned char>(c)];
            if (last && k >= 4 - padding) {
                if (c != '=') return std::nullopt;
                d = 0;
            } else if (d < 0) {
                return std::nullopt;
            }
            v = v << 6 | static_cast<uint32_t>(d);
        }
        out += static_cast<char>(v >> 16);
        // The bits below the last whole byte must be zero, so each byte string has one accepted
        // spelling: "TQ==" decodes to "M", while "TR==" leaves 0x1000 and is refused.
        if (last && padding == 2) {
            if ((v & 0xFFFF) != 0) return std::nullopt;  // stray bits
            break;
        }
        out += static_cast<char>((v >> 8) & 0xFF);
        if (last && padding == 1) {
            if ((v & 0xFF) != 0) return std::nullopt;
            break;
        }
        out += static_cast<char>(v & 0xFF);
    }
    return out;
}

namespace {

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string trim_unicode_whitespace(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        // A malformed byte counts as length 1 and reads as U+FFFD, which is not white space, so
        // trimming stops there and keeps it.
        size_t len = std::max<size_t>(utf8_sequence_length(text, begin), 1);
        if (!is_white_space(utf8_code_point(text, begin, len))) break;
        begin += len;
    }
    size_t end = text.size();
    while (end > begin) {
        // Steps back over continuation bytes to the lead: for a trailing E3 80 80 (U+3000) it
        // finds E3 and removes all three bytes. Stray continuation bytes give a length that does
        // not match, hence U+FFFD, and stay.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(utf8_code_point(text, start, end - start))) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace kestrova
