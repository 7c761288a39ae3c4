// Embedded images registered with the window's renderer, by source name
// (for example "bytes://../assets/logo.png").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

struct LoadedImage {
    void* texture_id = nullptr;  // ImTextureID
    int width = 0;
    int height = 0;
};

// Nothing when no renderer is present (headless) or the name is unknown.
const LoadedImage* find_image(std::string_view source_name);

// Called by the window program once it has uploaded an image; replaces an
// earlier entry of the same name. Interface thread only.
void register_image(std::string source_name, LoadedImage image);
void clear_images();

// 8-bit RGBA pixels, rows top to bottom.
struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
};

// Nothing when the bytes are not a decodable image.
std::optional<DecodedImage> decode_png(std::span<const unsigned char> bytes);

}  // namespace kestrova
