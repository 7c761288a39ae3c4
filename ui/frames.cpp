#include "ui/frames.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace kestrova {

// ---------------------------------------------------------------------------
// Windows

std::optional<float> last_content_height(const char* window_name) {
    const ImGuiWindow* window = ImGui::FindWindowByName(window_name);
    if (window == nullptr) return std::nullopt;
    return window->ContentSize.y;
}

void draw_console_window(const char* title, ImVec2 corner, ImVec2 pivot, bool* open,
                         const std::function<void()>& contents) {
    ImGui::SetNextWindowPos(corner, ImGuiCond_Always, pivot);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(15.0f, 15.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    // One fill for the whole frame, title bar included.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_straight(palette::panel));
    ImGui::PushStyleColor(ImGuiCol_TitleBg, to_straight(palette::panel));
    ImGui::PushStyleColor(ImGuiCol_TitleBgActive, to_straight(palette::panel));
    ImGui::PushStyleColor(ImGuiCol_Border, to_straight(palette::accent));
    ImGui::PushStyleColor(ImGuiCol_Text, to_straight(palette::accent));
    // The title bar is drawn inside Begin in the current font. PushFont and
    // PopFont must pair up in one window (each pushes onto that window's draw
    // list), so the title font is pushed outside and popped after End, and the
    // contents get the default font back inside.
    ImFont* title_font = get_font(FontFamily::Default, 16.0f);
    if (title_font) ImGui::PushFont(title_font);
    const bool visible = ImGui::Begin(
        title, open,
        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
            ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::PopStyleColor(5);
    ImGui::PopStyleVar(2);
    if (title_font) ImGui::PushFont(ImGui::GetIO().FontDefault);  // nullptr: the atlas's first
    if (visible) contents();
    if (title_font) ImGui::PopFont();
    ImGui::End();
    if (title_font) ImGui::PopFont();
}

// ---------------------------------------------------------------------------
// Fonts and framed groups

FontScope::FontScope(FontFamily family, float size_pt) {
    if (ImFont* font = get_font(family, size_pt)) {
        ImGui::PushFont(font);
        pushed_ = true;
        return;
    }
    // No baked font: scale the current one. The window scale multiplies the
    // size the current font has now, so scale relative to that.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    old_scale_ = window->FontWindowScale;
    const float current = ImGui::GetFontSize();
    if (current > 0.0f) ImGui::SetWindowFontScale(old_scale_ * size_pt / current);
}

FontScope::~FontScope() {
    if (pushed_) {
        ImGui::PopFont();
    } else {
        ImGui::SetWindowFontScale(old_scale_);
    }
}

FramedGroup::FramedGroup(const FrameLook& look) : look_(look) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    draw_list_ = window->DrawList;
    origin_ = ImGui::GetCursorScreenPos();
    outer_width_ = ImGui::GetContentRegionAvail().x;

    // The box is drawn behind its content once the content's size is known.
    splitter_.Split(draw_list_, 2);
    splitter_.SetCurrentChannel(draw_list_, 1);

    // Narrow the usable width by the right margin; ImGui reads the work rect
    // inside tables and the content region elsewhere.
    saved_work_max_x_ = window->WorkRect.Max.x;
    saved_content_max_x_ = window->ContentRegionRect.Max.x;
    const float right = origin_.x + outer_width_ - look_.margin_x;
    window->WorkRect.Max.x = std::min(window->WorkRect.Max.x, right);
    window->ContentRegionRect.Max.x = std::min(window->ContentRegionRect.Max.x, right);

    ImGui::SetCursorScreenPos(ImVec2(origin_.x + look_.margin_x, origin_.y + look_.margin_y));
    ImGui::BeginGroup();
}

FramedGroup::~FramedGroup() {
    ImGui::EndGroup();
    const ImVec2 content_max = ImGui::GetItemRectMax();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    window->WorkRect.Max.x = saved_work_max_x_;
    window->ContentRegionRect.Max.x = saved_content_max_x_;

    const float content_w =
        std::max(content_max.x - (origin_.x + look_.margin_x), look_.min_content_width);
    const ImVec2 size(look_.fill_width ? outer_width_ : content_w + 2.0f * look_.margin_x,
                      content_max.y - origin_.y + look_.margin_y);
    const ImVec2 far(origin_.x + size.x, origin_.y + size.y);

    splitter_.SetCurrentChannel(draw_list_, 0);
    draw_list_->AddRectFilled(origin_, far, draw_colour(look_.fill), look_.rounding);
    if (look_.stroke_width > 0.0f) {
        draw_list_->AddRect(origin_, far, draw_colour(look_.stroke), look_.rounding, 0,
                            look_.stroke_width);
    }
    splitter_.Merge(draw_list_);

    ImGui::SetCursorScreenPos(origin_);
    ImGui::Dummy(size);
}

// ---------------------------------------------------------------------------
// Face combo and table captions

namespace {
constexpr float kMarkWidth = 6.0f;
constexpr float kMarkHeight = 4.0f;
constexpr float kMarkGap = 2.0f;    // between the text's clip edge and the mark
constexpr float kFaceFloor = 0.6f;  // the smallest a combo face's text is drawn, of the font size
}  // namespace

ComboFace combo_face_layout(ImVec2 min, ImVec2 max, ImVec2 padding) {
    ComboFace face;
    // The mark keeps the frame padding from the right edge, as the text does
    // from the left one.
    const float right = max.x - padding.x;
    const float left = right - kMarkWidth;
    const float top = std::floor((min.y + max.y - kMarkHeight) * 0.5f);
    face.mark[0] = ImVec2(left, top);
    face.mark[1] = ImVec2(right, top);
    face.mark[2] = ImVec2((left + right) * 0.5f, top + kMarkHeight);
    face.text_max_x = left - kMarkGap;
    return face;
}

bool begin_face_combo(const char* id, const char* face, float width) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Taken before BeginCombo: with the list open, the current window is the list.
    ImDrawList* dl = window->DrawList;
    const bool skip = window->SkipItems;
    const ImVec2 min = window->DC.CursorPos;
    const ImVec2 max(min.x + width, min.y + ImGui::GetFrameHeight());
    ImGui::SetNextItemWidth(width);
    const bool open = ImGui::BeginCombo(id, nullptr, ImGuiComboFlags_NoArrowButton);
    if (skip) return open;

    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const ComboFace layout = combo_face_layout(min, max, padding);
    dl->AddTriangleFilled(layout.mark[0], layout.mark[1], layout.mark[2],
                          ImGui::GetColorU32(ImGuiCol_Text));
    // A face wider than its room is drawn smaller, down to a floor, so a long
    // name shows whole; below the floor it is clipped.
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const float room = layout.text_max_x - (min.x + padding.x);
    const float wide = font->CalcTextSizeA(size, FLT_MAX, 0.0f, face).x;
    const float fitted =
        wide > room && room > 0.0f ? std::max(size * room / wide, size * kFaceFloor) : size;
    const ImVec2 text_pos(min.x + padding.x, std::floor((min.y + max.y - fitted) * 0.5f));
    const ImVec4 clip(min.x, min.y, layout.text_max_x, max.y);
    dl->AddText(font, fitted, text_pos, ImGui::GetColorU32(ImGuiCol_Text), face, nullptr, 0.0f,
                &clip);
    if (GImGui->LogEnabled) ImGui::LogRenderedText(&text_pos, face);
    return open;
}

void field_caption(const char* text) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text);
    ImGui::TableNextColumn();
}

}  // namespace kestrova
