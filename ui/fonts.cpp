#include "ui/fonts.h"

namespace kestrova {

ImFont* get_font(FontFamily, float) { return nullptr; }

}  // namespace kestrova
