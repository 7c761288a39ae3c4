// Files embedded into the program at build time (fonts from the installed
// font packages, images from assets/).
#pragma once

#include <span>

namespace kestrova {

enum class Asset { DejaVuSans, Symbola, LiberationSansBold, Dseg14Classic, IconPng, LogoPng };

std::span<const unsigned char> embedded_asset(Asset asset);

}  // namespace kestrova
