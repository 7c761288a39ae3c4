#include "ui/bottom_panel.h"

#include "app/kestrova_app.h"

namespace kestrova {

void draw_bottom_panel_contents(KestrovaApp& /*app*/, const ImVec4& /*accent*/) {}

}  // namespace kestrova
