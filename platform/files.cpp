/*
 * Resolves a symbolic link before the platform code replaces a file, and moves NewFile handles so
 * that one object closes each.
 */
#include "platform/files.h"

#include <system_error>
#include <utility>

namespace kestrova {

bool replace_file(std::filesystem::path target, std::string_view text) {
    // Write through a symbolic link instead of replacing the link itself.
    std::error_code ec;
    if (std::filesystem::is_symlink(target, ec)) {
        // The temporary file is made in the target's folder, so the real path keeps the rename
        // within one folder.
        std::filesystem::path resolved = std::filesystem::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }
    return detail::replace_resolved_file(target, text);
}

NewFile::NewFile(NewFile&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        close();
        native_ = std::exchange(other.native_, -1);
    }
    return *this;
}

}  // namespace kestrova
