// Where the current user's files go, and where the program itself lies.
//
// Linux: the XDG base folders ($XDG_CONFIG_HOME, else ~/.config; and
// $XDG_DATA_HOME, else ~/.local/share). A relative value is ignored: it would
// resolve against whatever the working folder happens to be. Windows: the
// roaming application-data known folder for both.
//
// Thread safety: reads the environment, so call these from the thread that
// owns the settings (the interface thread) or before other threads start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// The base folder for settings; nothing when the platform reports none.
std::optional<std::filesystem::path> user_config_dir();
// The base folder for the user's data (the secret key on Linux).
std::optional<std::filesystem::path> user_data_dir();
// The running program's own file; empty when it cannot be found.
std::filesystem::path executable_path();
// The file name of a program called `stem` ("ffmpeg" gives "ffmpeg.exe" on
// Windows).
std::string program_file_name(std::string_view stem);

}  // namespace kestrova
