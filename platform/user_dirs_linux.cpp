/*
 * Both base folders come from one helper, which tries the XDG variable first and HOME second.
 * Nothing here creates a folder or checks that it exists, and the environment is read again on
 * every call.
 */
#include <cstdlib>
#include <system_error>

#include "platform/user_dirs.h"

namespace kestrova {

namespace {

// `$variable` when it holds an absolute path, else `$HOME/<home_relative>`
// when HOME is absolute, else nothing.
std::optional<std::filesystem::path> xdg_base_dir(const char* variable, const char* home_relative) {
    auto absolute = [](const char* value) -> std::optional<std::filesystem::path> {
        // An empty variable counts as unset, so the HOME fallback still applies.
        if (value == nullptr || *value == '\0') return std::nullopt;
        std::filesystem::path path(value);
        if (!path.is_absolute()) return std::nullopt;
        return path;
    };
    if (auto base = absolute(std::getenv(variable))) return base;
    // With XDG_CONFIG_HOME=conf and HOME=/home/u, the relative value is dropped and the result is
    // /home/u/.config.
    if (auto home = absolute(std::getenv("HOME"))) return *home / home_relative;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_config_dir() {
    return xdg_base_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> user_data_dir() {
    return xdg_base_dir("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path executable_path() {
    std::error_code ec;
    // The error_code overload reports a failed read through ec instead of throwing.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return self;
}

std::string program_file_name(std::string_view stem) {
    return std::string(stem);
}

}  // namespace kestrova
