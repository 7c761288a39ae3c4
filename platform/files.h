// Whole-file reads and replacements, and the process's log stream.
//
// Thread safety: no shared state; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// The contents of `path` when it is a regular file of at most `max_bytes`.
// Anything else (missing, a folder, a FIFO or device, which are never waited
// on, a larger file, a read error) gives nothing. The file is not inherited
// by children started meanwhile.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t max_bytes);

// Replaces `target` with `text` through a temporary file in the same folder
// that is flushed to disk and then renamed over it, so a failure leaves
// either the old file or the new one, never a mix. A symbolic link is written
// through, not replaced. False on any failure (the temporary file is removed).
bool replace_file(std::filesystem::path target, std::string_view text);

namespace detail {
// replace_file once a symbolic link has been resolved; one per platform.
bool replace_resolved_file(const std::filesystem::path& target, std::string_view text);
}  // namespace detail

// Writes `text` to standard error in one call where the platform allows, so
// lines from different threads do not interleave. Failures are ignored.
void write_standard_error(std::string_view text);

}  // namespace kestrova
