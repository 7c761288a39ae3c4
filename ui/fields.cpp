#include "ui/fields.h"

#include <imgui_stdlib.h>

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

}  // namespace kestrova
