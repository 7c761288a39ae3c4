// The hand-drawn instruments: a rotary knob, a horizontal segmented meter and
// a vertical dual-bar meter. What they show comes from ui/instrument_model.h;
// this file only draws it and feeds the mouse back.
//
// Thread safety: interface thread only, inside a frame. The widgets keep no
// state between frames except the value they are handed.
#pragma once

#include "ui/instrument_model.h"
#include "ui/theme.h"

namespace kestrova {

// The palette colour of a meter zone.
PremultipliedRgba zone_colour(MeterZone zone);

void draw_analog_knob(const char* label, float& value, float min, float max, const char* unit);
void draw_vu_meter(const char* label, float level_db);
void draw_vertical_vu_meter(const char* label, float left_db, float right_db);

}  // namespace kestrova
