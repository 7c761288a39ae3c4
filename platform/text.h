// Byte and text helpers shared by every module: UTF-8 checking and decoding,
// Base64. Pure functions over bytes, the same on every platform.
//
// Thread safety: no shared state; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// Length of the well-formed UTF-8 sequence starting at `i` (1 to 4), or 0 when
// the bytes there are not one: overlong forms, surrogates, values past
// U+10FFFF and cut-off sequences are not well formed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per byte that starts no valid sequence.
std::string decode_utf8_lossy(std::string_view bytes);

// The code point of the well-formed sequence of `length` bytes at `i`;
// U+FFFD when the bytes there are no such sequence.
char32_t utf8_code_point(std::string_view text, std::size_t i, std::size_t length);

// Strips Unicode white space at both ends of UTF-8 text; inner line breaks
// stay, and bytes that are not UTF-8 are kept as they are.
std::string trim_unicode_whitespace(std::string_view text);

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::string_view bytes);

// Reverses base64_encode: the standard alphabet with padding to a multiple of
// four characters, nothing else (no white space, no missing padding, no
// stray bits in the last character).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kestrova
