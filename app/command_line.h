// The program's command-line options.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrova {

struct CommandLine {
    bool start = false;  // go on air once the device is ready
    std::optional<std::filesystem::path> config_dir;
    bool version = false;
    bool help = false;
};

// The options, or the text saying what is wrong (the caller prints the usage
// with it and exits with status 2).
struct CommandLineError {
    std::string text;
};

// `args` without the program name.
std::variant<CommandLine, CommandLineError> parse_command_line(
    const std::vector<std::string>& args);

std::string usage_text(const std::string& program);
std::string version_text();

}  // namespace kestrova
