// Per-user base folders of the desktop (XDG base directories).
//
// Internal to the config module. Thread safety: reads the environment, so call
// it only from the thread that owns the settings (the interface thread).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace kestrova::detail {

// `$variable` when it holds an absolute path, else `$HOME/<home_relative>` when
// HOME is absolute, else nothing. Relative values are ignored: they would
// resolve against whatever the working directory happens to be.
inline std::optional<std::filesystem::path> xdg_base_dir(const char* variable,
                                                         const char* home_relative) {
    auto absolute = [](const char* value) -> std::optional<std::filesystem::path> {
        if (value == nullptr || *value == '\0') return std::nullopt;
        std::filesystem::path path(value);
        if (!path.is_absolute()) return std::nullopt;
        return path;
    };
    if (auto base = absolute(std::getenv(variable))) return base;
    if (auto home = absolute(std::getenv("HOME"))) return *home / home_relative;
    return std::nullopt;
}

}  // namespace kestrova::detail
