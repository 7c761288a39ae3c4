#include "stream/station_headers.h"

#include "stream/text_fill.h"

namespace kestrova {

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

std::string station_headers(const StationConfig& station, const EncoderParams& params) {
    std::string out;
    auto add = [&](const char* name, std::string_view value) {
        std::string clean = header_value(value);
        if (!clean.empty()) out += fill_text("{}: {}\r\n", name, clean);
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

}  // namespace kestrova
