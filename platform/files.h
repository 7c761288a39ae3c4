// Paths from text, whole-file reads and replacements, and the process's log
// stream.
//
// Paths. Our records hold every path the operator typed or picked (recording
// folder, certificate file, title file, settings folder) as UTF-8 text.
// Text becomes a path only through path_from_utf8, and a path becomes text
// only through path_to_utf8: on Windows a std::filesystem::path built from
// a narrow string is read in the ANSI code page ("C:\Radio\José" would name
// "JosÃ©"), and one turned back with .string() loses what that code page
// cannot hold. The functions below that take a path refuse text outright,
// so a string cannot slip in through the implicit conversion.
//
// Thread safety: no shared state; safe from any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrova {

// The file-system path that UTF-8 text names. On Windows it is converted to
// the wide form (invalid sequences become U+FFFD); on Linux paths are bytes
// and are taken as they are.
std::filesystem::path path_from_utf8(std::string_view utf8);
// A path as UTF-8 text, for records, log lines and the screen.
std::string path_to_utf8(const std::filesystem::path& path);

// What the path-taking functions below match when given text instead of a
// path; they are deleted for it.
template <class T>
concept PathText = std::convertible_to<const T&, std::string_view>;

// The contents of `path` when it is a regular file of at most `max_bytes`.
// Anything else (missing, a folder, a FIFO or device, which are never waited
// on, a larger file, a read error) gives nothing. The file is not inherited
// by children started meanwhile.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t max_bytes);
template <PathText Text>
std::optional<std::string> read_regular_file(const Text&, std::size_t) = delete;

// Replaces `target` with `text` through a temporary file in the same folder
// that is flushed to disk and then renamed over it, so a failure leaves
// either the old file or the new one, never a mix. A symbolic link is written
// through, not replaced. False on any failure (the temporary file is removed).
bool replace_file(std::filesystem::path target, std::string_view text);
template <PathText Text>
bool replace_file(const Text&, std::string_view) = delete;

namespace detail {
// replace_file once a symbolic link has been resolved; one per platform.
bool replace_resolved_file(const std::filesystem::path& target, std::string_view text);
}  // namespace detail

// Why creating or writing a file failed, as far as the operator can act on it.
enum class FileError { none, exists, disk_full, folder_missing, no_permission, other };

// A file created for writing that never replaces an existing one (O_EXCL,
// CREATE_NEW), not inherited by children. Closed on destruction.
//
// Thread safety: one object is used by one thread at a time.
class NewFile {
  public:
    NewFile() = default;
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() { close(); }

    // Creates `path`; `exists` when something has that name already.
    FileError create(const std::filesystem::path& path);
    template <PathText Text>
    FileError create(const Text&) = delete;
    // Writes everything.
    FileError write(std::span<const char> data);
    // False once the file has been deleted while open (its folder removed):
    // writes would still succeed, into a file nobody can reach. Windows
    // refuses to delete an open file, so there it is always true.
    bool still_linked() const;
    void close();
    bool is_open() const { return native_ != -1; }

  private:
    std::intptr_t native_ = -1;
};

// Writes `text` to standard error in one call where the platform allows, so
// lines from different threads do not interleave. Failures are ignored.
void write_standard_error(std::string_view text);

}  // namespace kestrova
