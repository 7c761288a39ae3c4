#include "ui/central_area.h"

#include "app/kestrova_app.h"

namespace kestrova {

void draw_central_area_contents(KestrovaApp& /*app*/, const ImVec4& /*accent*/) {}

}  // namespace kestrova
