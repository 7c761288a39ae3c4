/*
 * Copies argv into owned strings, one per entry.
 */
#include "platform/arguments.h"

namespace kestrova {

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    // A null entry becomes empty text, since std::string cannot be built from null.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    return args;
}

}  // namespace kestrova
