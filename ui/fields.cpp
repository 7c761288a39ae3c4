/*
 * Builds the captioned rows of the settings windows and links a path field to the native dialog in
 * two separate steps, a button that starts the request and a later call that collects the answer
 * by purpose.
 */
#include "ui/fields.h"

#include <imgui_stdlib.h>

#include <utility>

#include "ui/fonts.h"

namespace kestrova {

void section(const char* title, const ImVec4& accent) {
    ImGui::Dummy(ImVec2(0.0f, 6.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, accent);
    ImGui::TextUnformatted(title);
    ImGui::PopStyleColor();
    ImGui::Separator();
}

bool begin_fields(const char* id) {
    return ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit);
}

void text_field(const char* caption_text, const char* id, std::string& value) {
    field_caption(caption_text);
    ImGui::SetNextItemWidth(kFieldWidth);
    ImGui::InputText(id, &value);
}

void picker_button(const char* id, const FileDialogRequest& request, const char* tooltip) {
    ImGui::SameLine(0.0f, 4.0f);
    // The id is appended to the icon to keep several pickers in one window apart.
    const std::string label = ui_text("📂") + id;
    if (ImGui::SmallButton(label.c_str())) start_file_open_dialog(request);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tooltip);
}

void take_picked_path(std::string_view purpose, std::string& field) {
    // A choice without a path is a cancel.
    if (auto choice = take_file_dialog_choice(purpose); choice && choice->path) {
        field = std::move(*choice->path);
    }
}

}  // namespace kestrova
