#include "ui/images.h"

namespace kestrova {

const LoadedImage* find_image(std::string_view) { return nullptr; }

}  // namespace kestrova
