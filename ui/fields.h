// The settings windows' building blocks: section headings, two-column tables
// of captioned fields, and the picker button that fills a path field from the
// native dialog. Shared by the station window and the outputs window.
//
// Thread safety: interface thread only, inside a frame.
#pragma once

#include <imgui.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "ui/file_dialog.h"
#include "ui/frames.h"

namespace kestrova {

inline constexpr float kFieldWidth = 250.0f;

// A heading in the accent colour over a separator, a little below what precedes it.
void section(const char* title, const ImVec4& accent);

// Starts a two-column table of captioned fields; EndTable when it returns true.
bool begin_fields(const char* id);

// A caption and a text field of the standard width.
void text_field(const char* caption_text, const char* id, std::string& value);

// A caption and a whole-number field; what is typed is held within lo..hi.
template <class Int>
void int_field(const char* caption_text, const char* id, Int& value, int lo, int hi) {
    field_caption(caption_text);
    int v = static_cast<int>(value);
    ImGui::SetNextItemWidth(110.0f);
    if (ImGui::InputInt(id, &v)) value = static_cast<Int>(std::clamp(v, lo, hi));
}

// A small "📂" button on the line of the field before it, with `tooltip` on
// hover; pressed, it opens the native dialog for `request` (nothing happens
// while another dialog is open). The answer reaches the field through
// take_picked_path.
void picker_button(const char* id, const FileDialogRequest& request, const char* tooltip);

// Puts the path chosen in a dialog asked for `purpose` into `field`, in the
// frame that takes it; a cancel leaves the field as it was.
void take_picked_path(std::string_view purpose, std::string& field);

}  // namespace kestrova
