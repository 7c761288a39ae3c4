// Now-playing titles as they may go out: printable UTF-8 of a bounded
// length, whatever the title file or the control point held. Line breaks
// inside a title stay (a two-line title file sends both lines); every other
// control character goes, so a title can never cut an encoder's command line
// (a NUL) or carry terminal codes, and log lines show titles on one line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace kestrova {

// The longest title, in bytes of UTF-8.
inline constexpr std::size_t kTitleMaxBytes = 1024;

namespace title_detail {
inline bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
}
inline bool is_line_break(char32_t cp) {
    return cp == '\r' || cp == '\n';
}
// `text` with each run of the code points `drop` picks made one space.
template <class Drop>
std::string spaced(std::string_view text, Drop drop) {
    std::string out;
    out.reserve(text.size());
    bool in_run = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = std::max<std::size_t>(utf8_sequence_length(text, i), 1);
        const bool dropped = drop(utf8_code_point(text, i, n));
        if (!dropped) {
            out.append(text.substr(i, n));
        } else if (!in_run) {
            out += ' ';
        }
        in_run = dropped;
        i += n;
    }
    return out;
}
}  // namespace title_detail

// `text` (valid UTF-8) with every run of control characters other than line
// breaks made one space, white space trimmed at both ends, and cut to
// kTitleMaxBytes at a character boundary.
inline std::string clean_title(std::string_view text) {
    using namespace title_detail;
    std::string out =
        spaced(text, [](char32_t cp) { return is_control(cp) && !is_line_break(cp); });
    out = trim_unicode_whitespace(out);
    if (out.size() > kTitleMaxBytes) {
        std::size_t end = kTitleMaxBytes;
        while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
        out.resize(end);
        out = trim_unicode_whitespace(out);
    }
    return out;
}

// A title as a log line shows it: line breaks made spaces, so a title can
// never start a line of its own.
inline std::string title_for_log(std::string_view title) {
    return title_detail::spaced(title, title_detail::is_control);
}

}  // namespace kestrova
