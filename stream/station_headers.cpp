#include "stream/station_headers.h"

#include "base/text_fill.h"
#include "platform/text.h"

namespace kestrova {

namespace {

// The plain form of the typographic punctuation that playout systems write
// into titles and Latin-1 lacks; empty for every other character.
std::string_view plain_punctuation(char32_t code) {
    switch (code) {
        case U'\u2010':
        case U'\u2011':
        case U'\u2012':
        case U'\u2013':
        case U'\u2014':
        case U'\u2015':
        case U'\u2212':
            return "-";
        case U'\u2018':
        case U'\u2019':
        case U'\u201A':
        case U'\u2032':
            return "'";
        case U'\u201C':
        case U'\u201D':
        case U'\u201E':
        case U'\u2033':
            return "\"";
        case U'\u2026':
            return "...";
        default:
            return {};
    }
}

}  // namespace

std::string latin1_from_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (length > text.size() - i || !is_valid_utf8(text.substr(i, length))) {
            out += '?';
            ++i;
            continue;
        }
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += length;
        if (code >= 0x80 && code <= 0x9F) continue;  // Latin-1's own control characters
        if (code <= 0xFF) {
            out += static_cast<char>(code);
        } else {
            const std::string_view plain = plain_punctuation(code);
            out += plain.empty() ? std::string_view("?") : plain;
        }
    }
    return out;
}

std::string header_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) continue;
        out += c;
    }
    // Leading and trailing spaces would be dropped by the server's parser anyway.
    size_t begin = out.find_first_not_of(' ');
    if (begin == std::string::npos) return {};
    size_t end = out.find_last_not_of(' ');
    return out.substr(begin, end - begin + 1);
}

namespace {

// Adds "<name><separator><value>\r\n" for a station text, left out when
// nothing remains of it after cleaning.
void add_text_header(std::string& out, const char* name, const char* separator,
                     std::string_view value, const EncoderParams& params) {
    // Icecast reads these headers as UTF-8 on Ogg mounts only; on the others
    // it takes them for Latin-1 (its status page then shows "Ã±" for "ñ").
    const bool ogg = params.codec == AudioCodec::Opus;
    std::string clean = header_value(ogg ? std::string(value) : latin1_from_utf8(value));
    if (!clean.empty()) out += fill_text("{}{}{}\r\n", name, separator, clean);
}

}  // namespace

std::string station_headers(const StationConfig& station, const EncoderParams& params) {
    std::string out;
    auto add = [&](const char* name, std::string_view value) {
        add_text_header(out, name, ": ", value, params);
    };
    add("ice-name", station.name);
    add("ice-description", station.description);
    add("ice-genre", station.genre);
    add("ice-url", station.url);
    out += fill_text("ice-public: {}\r\n", station.is_public ? 1 : 0);
    const int channels = params.channels == 1 ? 1 : 2;
    out += fill_text("ice-audio-info: ice-samplerate={};ice-bitrate={};ice-channels={}\r\n",
                     params.sample_rate, params.bitrate, channels);
    return out;
}

std::string shoutcast_station_headers(const StationConfig& station, const EncoderParams& params) {
    std::string out;
    add_text_header(out, "icy-name", ":", station.name, params);
    add_text_header(out, "icy-genre", ":", station.genre, params);
    add_text_header(out, "icy-url", ":", station.url, params);
    out += fill_text("icy-pub:{}\r\nicy-br:{}\r\n", station.is_public ? 1 : 0, params.bitrate);
    return out;
}

}  // namespace kestrova
