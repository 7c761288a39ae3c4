// fill_text("a {} b {}", x, y): replaces each "{}" in turn with the next
// argument (texts as they are, integers in plain decimal). A small stand-in
// for std::format, which this compiler's library lacks.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace kestrova {

namespace detail {

inline void append_arg(std::string& out, std::string_view text) {
    out += text;
}
inline void append_arg(std::string& out, const char* text) {
    out += text;
}
inline void append_arg(std::string& out, const std::string& text) {
    out += text;
}
template <std::integral T>
void append_arg(std::string& out, T value) {
    out += std::to_string(value);
}

inline void fill_rest(std::string& out, std::string_view pattern) {
    out += pattern;
}

template <class First, class... Rest>
void fill_rest(std::string& out, std::string_view pattern, const First& first,
               const Rest&... rest) {
    size_t at = pattern.find("{}");
    if (at == std::string_view::npos) {
        out += pattern;
        return;
    }
    out += pattern.substr(0, at);
    append_arg(out, first);
    fill_rest(out, pattern.substr(at + 2), rest...);
}

}  // namespace detail

template <class... Args>
std::string fill_text(std::string_view pattern, const Args&... args) {
    std::string out;
    out.reserve(pattern.size() + 16 * sizeof...(Args));
    detail::fill_rest(out, pattern, args...);
    return out;
}

}  // namespace kestrova
