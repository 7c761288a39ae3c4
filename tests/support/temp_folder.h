// A fresh folder for a test's files, on any platform.
#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace kestrova::test {

// A new empty folder under the system's temporary folder.
inline std::filesystem::path make_temp_folder(const std::string& prefix) {
    std::random_device random;
    for (;;) {
        std::filesystem::path folder =
            std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
        if (std::filesystem::create_directory(folder)) return folder;
    }
}

}  // namespace kestrova::test
