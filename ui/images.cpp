/*
 * Keeps uploaded images in one map under their source names and, independently of that map,
 * decodes image bytes in memory into RGBA pixels.
 */
#include "ui/images.h"

#include <stb/stb_image.h>

#include <climits>
#include <map>

namespace kestrova {
namespace {

// Images the window program uploaded. Empty in headless runs.
std::map<std::string, LoadedImage, std::less<>> g_images;

}  // namespace

const LoadedImage* find_image(std::string_view source_name) {
    const auto it = g_images.find(source_name);
    // The pointer leads into the map: registering other names leaves it valid, while clear_images
    // makes it dangle.
    return it == g_images.end() ? nullptr : &it->second;
}

void register_image(std::string source_name, LoadedImage image) {
    g_images.insert_or_assign(std::move(source_name), image);
}

void clear_images() {
    g_images.clear();
}

std::optional<DecodedImage> decode_png(std::span<const unsigned char> bytes) {
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
    int width = 0, height = 0, channels = 0;
    // The final 4 makes stb_image return four channels whatever the source has, which the copy
    // size width * height * 4 relies on.
    stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width,
                                            &height, &channels, 4);
    if (!pixels) return std::nullopt;
    DecodedImage image;
    image.width = width;
    image.height = height;
    image.rgba.assign(pixels,
                      pixels + static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    stbi_image_free(pixels);
    return image;
}

}  // namespace kestrova
