/*
 * Joins a program and its arguments into one command line, giving the program simpler quoting than
 * the arguments get.
 */
#include "platform/windows_quoting.h"

namespace kestrova {

std::string quote_windows_argument(std::string_view argument) {
    // An empty argument goes on to the quotes, or it would vanish from the line.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            // Held back until the next character decides the count: in a\"b one backslash precedes
            // the quote, so 2 * 1 + 1 = 3 are written.
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // For "a b\" this writes two, so the closing quote is not read as escaped.
    out.append(2 * backslashes, '\\');  // they precede the closing quote
    out += '"';
    return out;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
    std::string line;
    if (program.find_first_of(" \t") != std::string_view::npos || program.empty()) {
        line = "\"" + std::string(program) + "\"";
    } else {
        line = std::string(program);
    }
    for (const std::string& arg : args) {
        line += ' ';
        line += quote_windows_argument(arg);
    }
    return line;
}

}  // namespace kestrova
