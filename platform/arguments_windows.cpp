// windows.h first: the other system headers need its types.
// clang-format off
#include <windows.h>
// clang-format on
#include <shellapi.h>

#include "platform/arguments.h"
#include "platform/windows_util.h"

namespace kestrova {

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    if (wide == nullptr) {
        // Without the wide form, the ANSI one is all there is.
        for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
        return args;
    }
    for (int i = 0; i < count; ++i) args.push_back(windows::narrow(wide[i]));
    LocalFree(wide);
    return args;
}

}  // namespace kestrova
