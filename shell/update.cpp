// The per-frame update: take in what the other threads reported, draw the
// window, persist the settings if the operator changed them.
#include "app/frame_model.h"
#include "app/kestrova_app.h"
#include "app/station_features.h"
#include "ui/bottom_panel.h"
#include "ui/central_area.h"
#include "ui/dynamics_window.h"
#include "ui/outputs_window.h"
#include "ui/station_window.h"
#include "ui/theme.h"

namespace kestrova {

void KestrovaApp::update() {
    const AppConfig before = current_config();
    const StationConfig station_before = station;
    // The one reading of the clock in the frame: its steps and its drawing
    // all count to this instant.
    take_reports(*this, clock());

    // Continuous redraw is the window shell's loop: it starts the next frame
    // as soon as this one is presented (paced to the display rate).
    const ImVec4 accent = straight_vec4(palette::accent);
    const float bottom_top = draw_bottom_panel(*this, accent);
    draw_central_area(*this, accent, bottom_top);
    draw_dynamics_window(*this, accent);
    draw_station_window(*this, accent);
    draw_outputs_window(*this, accent);

    persist_if_changed(*this, before);
    persist_station_if_changed(*this, station_before);
}

}  // namespace kestrova
