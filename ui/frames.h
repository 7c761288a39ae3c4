// Frames and faces the window areas are built from: the fixed main-window
// areas, the console's floating window, boxes drawn around a group of
// widgets, a font scope, the narrow combo face and the settings tables'
// caption column.
//
// These are the only parts that reach into ImGui's internals (imgui_internal.h:
// a window's work rect, font scale and content size, the combo's text
// clipping), so a change of ImGui version is met here and nowhere else.
//
// Thread safety: interface thread only, inside a frame.
#pragma once

#include <imgui.h>

#include <functional>
#include <optional>

#include "ui/fonts.h"
#include "ui/theme.h"

namespace kestrova {

// The main window's areas (central area, bottom panel) are placed by the
// code, not by the operator: no title, no moving, resizing or saved layout.
inline constexpr ImGuiWindowFlags kFixedAreaFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollbar |
    ImGuiWindowFlags_NoScrollWithMouse;

// The height of what the named window held in the last frame, or nothing
// before its first frame.
std::optional<float> last_content_height(const char* window_name);

// A floating window in the console's frame (panel fill, accent stroke and
// title, 15-point margins), fixed with its `pivot` on `corner` and sized to
// its contents; `open` is cleared by its close control.
void draw_console_window(const char* title, ImVec2 corner, ImVec2 pivot, bool* open,
                         const std::function<void()>& contents);

// Makes the text drawn while it lives use `family` at `size_pt`: the baked
// font when there is one, otherwise the current font scaled to that size.
class FontScope {
  public:
    FontScope(FontFamily family, float size_pt);
    ~FontScope();
    FontScope(const FontScope&) = delete;
    FontScope& operator=(const FontScope&) = delete;

  private:
    bool pushed_ = false;
    float old_scale_ = 1.0f;
};

struct FrameLook {
    PremultipliedRgba fill;
    PremultipliedRgba stroke;
    float stroke_width = 0.0f;
    float rounding = 0.0f;
    float margin_x = 0.0f;    // left and right
    float margin_y = 0.0f;    // top and bottom
    bool fill_width = false;  // span the whole available width
    float min_content_width = 0.0f;
};

// A filled, outlined box around what is drawn between construction and
// destruction. The content area is narrowed by the margins, so widgets that
// take "the rest of the row" stay inside the box.
class FramedGroup {
  public:
    explicit FramedGroup(const FrameLook& look);
    ~FramedGroup();
    FramedGroup(const FramedGroup&) = delete;
    FramedGroup& operator=(const FramedGroup&) = delete;

  private:
    FrameLook look_;
    ImDrawListSplitter splitter_;
    ImDrawList* draw_list_ = nullptr;
    ImVec2 origin_;
    float outer_width_ = 0.0f;
    float saved_work_max_x_ = 0.0f;
    float saved_content_max_x_ = 0.0f;
};

// A combo box for a narrow field: the face text with a small arrow mark at
// its right end instead of ImGui's square arrow button, which takes a whole
// frame height off the face ("128 kbps" in 70 points showed "128 kbp").
// Used like ImGui::BeginCombo: call ImGui::EndCombo when it returns true.
bool begin_face_combo(const char* id, const char* face, float width);

// Where a face combo's text may go (up to text_max_x) and the corners of its
// arrow mark, for a frame from `min` to `max` with the frame padding.
struct ComboFace {
    float text_max_x = 0.0f;
    ImVec2 mark[3];
};
ComboFace combo_face_layout(ImVec2 min, ImVec2 max, ImVec2 padding);

// In a two-column settings table: starts a row with `text` as its caption,
// aligned with the field that follows in the second column.
void field_caption(const char* text);

}  // namespace kestrova
