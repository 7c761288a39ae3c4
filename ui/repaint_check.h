// Whether a frame needs painting at all. The interface is redrawn in every
// frame, but most frames draw exactly what the last one did (the clock moves
// once a second, a steady level leaves the meters where they are); painting
// such a frame again only costs the renderer, which on a machine without a
// GPU is the program's largest CPU use. The check keeps a copy of the last
// painted frame's draw data (vertices, indices and commands) and compares the
// next one with it: equal draw data paints equal pixels.
//
// Thread safety: interface thread only, between ImGui::Render and painting.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <vector>

namespace kestrova {

class RepaintCheck {
  public:
    // True when `draw_data` differs from the frame this last returned true
    // for, or after forget(); the frame is then the one remembered.
    bool needs_paint(const ImDrawData& draw_data);

    // The window's pixels are gone or stale (exposed, resized, shown again):
    // the next frame is painted whatever it holds.
    void forget() { valid_ = false; }

  private:
    void put(const void* bytes, size_t size);

    std::vector<unsigned char> last_;  // the painted frame, field by field
    size_t position_ = 0;              // where the frame being checked has reached
    bool same_ = true;                 // the frame being checked matches so far
    bool valid_ = false;
};

}  // namespace kestrova
