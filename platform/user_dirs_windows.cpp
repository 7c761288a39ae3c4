// Windows: settings and data both go under the roaming application-data known
// folder (%APPDATA%), asked of the shell rather than read from the variable.
// windows.h first: the other system headers need its types.
// clang-format off
#include <windows.h>
// clang-format on
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/user_dirs.h"
#include "platform/windows_util.h"

namespace kestrova {

namespace {

std::optional<std::filesystem::path> roaming_app_data() {
    PWSTR folder = nullptr;
    std::optional<std::filesystem::path> path;
    if (SUCCEEDED(
            SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder))) {
        path = std::filesystem::path(folder);
    }
    CoTaskMemFree(folder);  // also when the call failed
    return path;
}

}  // namespace

std::optional<std::filesystem::path> user_config_dir() {
    return roaming_app_data();
}

std::optional<std::filesystem::path> user_data_dir() {
    return roaming_app_data();
}

std::filesystem::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::string program_file_name(std::string_view stem) {
    return std::string(stem) + ".exe";
}

}  // namespace kestrova
