// Fitting a text into the room it is given: a device name shortened in its
// middle to a number of characters, a status text cut at its end to a box.
// Both count whole UTF-8 characters, so no character is ever split.
//
// Thread safety: truncate_string anywhere; fit_to_box on the interface
// thread inside a frame (it measures with the current font).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova {

// Shortens to at most max_chars Unicode scalar values by keeping the first
// and last k = (max_chars - 3) / 2 with "..." between them.
std::string truncate_string(std::string_view text, size_t max_chars);

// Cuts text at the end (adding "...") so that, wrapped at `width` with the
// current font, it is no taller than `height`; unchanged when it fits.
std::string fit_to_box(std::string_view text, float width, float height);

}  // namespace kestrova
