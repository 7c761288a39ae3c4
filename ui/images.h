// Embedded images registered with the window's renderer, by source name
// (for example "bytes://../assets/logo.png").
#pragma once

#include <string_view>

namespace kestrova {

struct LoadedImage {
    void* texture_id = nullptr;  // ImTextureID
    int width = 0;
    int height = 0;
};

// Nothing when no renderer is present (headless) or the name is unknown.
const LoadedImage* find_image(std::string_view source_name);

}  // namespace kestrova
