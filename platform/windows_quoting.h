// Quoting arguments into a Windows command line. A Windows program receives
// one string and splits it into arguments itself (the C runtime's rules, the
// same as CommandLineToArgvW), so every argument must be quoted to come back
// unchanged. Pure text functions, built and tested on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

// One argument as the runtime's splitter reads it back verbatim: as it is when
// it holds no space, tab, line break or quote and is not empty; otherwise
// within quotes, each quote preceded by a backslash and the backslashes
// before a quote (or the closing quote) doubled.
std::string quote_windows_argument(std::string_view argument);

// The program (quoted without escapes: a file name holds no quote) followed by
// every argument, each quoted, separated by single spaces.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace kestrova
