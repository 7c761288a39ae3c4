#include "ui/dynamics_window.h"

#include "app/kestrova_app.h"

namespace kestrova {

void draw_dynamics_window_contents(KestrovaApp& /*app*/, const ImVec4& /*accent*/) {}

}  // namespace kestrova
