#include "ui/text_fit.h"

#include <imgui.h>

#include <vector>

namespace kestrova {

namespace {
bool is_continuation(char ch) {
    return (static_cast<unsigned char>(ch) & 0xC0) == 0x80;
}

// Byte offsets at which each Unicode scalar value starts. Malformed bytes
// count as one character each, so nothing is ever split inside a sequence.
std::vector<size_t> char_starts(std::string_view text) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!is_continuation(text[i]) || starts.empty()) starts.push_back(i);
    }
    return starts;
}
}  // namespace

std::string truncate_string(std::string_view text, size_t max_chars) {
    const std::vector<size_t> starts = char_starts(text);
    const size_t n = starts.size();
    if (n <= max_chars) return std::string(text);
    const size_t k = max_chars >= 3 ? (max_chars - 3) / 2 : 0;
    std::string out(text.substr(0, k < n ? starts[k] : text.size()));
    out += "...";
    if (k > 0) out += text.substr(starts[n - k]);
    return out;
}

std::string fit_to_box(std::string_view text, float width, float height) {
    auto fits = [&](const std::string& candidate) {
        return ImGui::CalcTextSize(candidate.c_str(), nullptr, false, width).y <= height;
    };
    std::string whole(text);
    if (fits(whole)) return whole;
    // The longest prefix (in whole characters) that fits with "..." after it.
    const std::vector<size_t> starts = char_starts(text);
    size_t lo = 0, hi = starts.size();  // prefix of starts[k] bytes; lo always fits
    while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        if (fits(std::string(text.substr(0, starts[mid])) + "...")) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return std::string(text.substr(0, lo < starts.size() ? starts[lo] : 0)) + "...";
}

}  // namespace kestrova
