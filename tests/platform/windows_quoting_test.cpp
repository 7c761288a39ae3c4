// Windows command-line quoting, checked against the C runtime's splitting
// rules (written out below as the reader a Windows child program runs).
#include "platform/windows_quoting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova {
namespace {

// The arguments after the program name, split as the Microsoft C runtime
// (and CommandLineToArgvW) splits them.
std::vector<std::string> split_arguments(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    // Program name: up to the next space, or within quotes, no escapes.
    if (i < line.size() && line[i] == '"') {
        i = line.find('"', 1);
        i = i == std::string_view::npos ? line.size() : i + 1;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    }
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';  // "" inside quotes
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(backslashes, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
                    arg += line[i++];
                }
            }
        }
        args.push_back(arg);
    }
    return args;
}

TEST(WindowsCommandLine, EveryArgumentComesBackVerbatim) {
    const std::vector<std::string> args = {
        "-i",
        "pipe:0",
        "",
        "a b",
        "tab\there",
        "say \"hi\"",
        R"(C:\Program Files\dir\)",
        R"(C:\path\)",
        R"(back\\"slash)",
        R"(\\server\share)",
        "\"",
        "\\",
        "aresample=osr=48000:ochl=stereo",
        "Canción 🎵",
    };
    std::string line = windows_command_line(R"(C:\Program Files\Kestrova\ffmpeg.exe)", args);
    EXPECT_EQ(split_arguments(line), args) << line;
    EXPECT_EQ(line.rfind(R"("C:\Program Files\Kestrova\ffmpeg.exe" -i pipe:0 "" "a b")", 0), 0u)
        << line;
}

TEST(WindowsCommandLine, QuotingOfSingleArguments) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {R"(no\space\)", R"(no\space\)"},  // backslashes are literal without quotes
        {"", R"("")"},
        {"a b", R"("a b")"},
        {R"(a\ b\)", R"("a\ b\\")"},
        {R"(x"y)", R"("x\"y")"},
        {R"(x\"y)", R"("x\\\"y")"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quote_windows_argument(in), out) << in;
}

}  // namespace
}  // namespace kestrova
