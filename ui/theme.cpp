/*
 * Converts between the palette's premultiplied colours and the straight alpha ImGui expects, and
 * fills ImGui's style from them. Ordinary drawing goes through to_straight, which draw_colour also
 * fades with the style alpha. PremultipliedBlend is the other path: it queues a callback on a draw
 * list, hands out unconverted values through colour, and restores the list when destroyed. The
 * callback has to be set before such a scope is made, since the constructor settles which path it
 * takes.
 */
#include "ui/theme.h"

#include <algorithm>
#include <cmath>

namespace kestrova {
namespace {

uint8_t clamp_channel(float v) {
    // The clamp comes before the cast because converting an out-of-range float to uint8_t is
    // undefined.
    return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

// The premultiplied form of a straight-alpha ImU32.
PremultipliedRgba to_premultiplied(ImU32 straight) {
    const uint8_t r = (straight >> IM_COL32_R_SHIFT) & 0xFF;
    const uint8_t g = (straight >> IM_COL32_G_SHIFT) & 0xFF;
    const uint8_t b = (straight >> IM_COL32_B_SHIFT) & 0xFF;
    const uint8_t a = (straight >> IM_COL32_A_SHIFT) & 0xFF;
    if (a == 255) return {r, g, b, a};
    const float k = static_cast<float>(a) / 255.0f;
    auto mul = [k](uint8_t v) {
        return clamp_channel(std::floor(static_cast<float>(v) * k + 0.5f));
    };
    return {mul(r), mul(g), mul(b), a};
}

}  // namespace

ImU32 to_straight(PremultipliedRgba c) {
    if (c.a == 0) return IM_COL32(0, 0, 0, 0);
    if (c.a == 255) return IM_COL32(c.r, c.g, c.b, 255);
    // Channels larger than alpha are cut by the clamp: power_halo (38, 208, 124, 40) has k = 6.375
    // and becomes (242, 255, 255, 40).
    const float k = 255.0f / static_cast<float>(c.a);
    auto unmul = [k](uint8_t v) {
        return clamp_channel(std::floor(static_cast<float>(v) * k + 0.5f));
    };
    return IM_COL32(unmul(c.r), unmul(c.g), unmul(c.b), c.a);
}

PremultipliedRgba premul_from(const ImVec4& straight) {
    return to_premultiplied(ImGui::ColorConvertFloat4ToU32(straight));
}

ImVec4 straight_vec4(PremultipliedRgba c) {
    return ImGui::ColorConvertU32ToFloat4(to_straight(c));
}

PremultipliedRgba scale_premultiplied(PremultipliedRgba c, float f) {
    auto scale = [f](uint8_t v) {
        return clamp_channel(std::floor(static_cast<float>(v) * f + 0.5f));
    };
    return {scale(c.r), scale(c.g), scale(c.b), scale(c.a)};
}

ImU32 draw_colour(PremultipliedRgba c) {
    return ImGui::GetColorU32(to_straight(c));
}

void apply_theme(ImGuiStyle& style) {
    // Writes the whole colour table, so it has to come before the overrides.
    ImGui::StyleColorsDark(&style);
    const ImVec4 panel = straight_vec4(palette::panel);
    const ImVec4 accent = straight_vec4(palette::accent);
    const ImVec4 text = straight_vec4(palette::text);
    style.Colors[ImGuiCol_WindowBg] = panel;
    style.Colors[ImGuiCol_ChildBg] = panel;
    style.Colors[ImGuiCol_PopupBg] = panel;
    // Selection: selected text and the highlighted rows of lists and combos.
    style.Colors[ImGuiCol_TextSelectedBg] = accent;
    style.Colors[ImGuiCol_Header] = accent;
    style.Colors[ImGuiCol_Text] = text;
    style.Colors[ImGuiCol_TextDisabled] = ImVec4(text.x, text.y, text.z, 0.5f);
}

namespace {
// Set once by the window program before the first frame.
ImDrawCallback premultiplied_blend_callback = nullptr;
}  // namespace

void set_premultiplied_blend_callback(ImDrawCallback callback) {
    premultiplied_blend_callback = callback;
}

PremultipliedBlend::PremultipliedBlend(ImDrawList* draw_list)
    : draw_list_(draw_list),
      active_(premultiplied_blend_callback != nullptr),
      saved_flags_(draw_list->Flags) {
    if (!active_) return;
    // Callbacks run in draw order, so shapes added earlier keep the normal blending.
    draw_list_->AddCallback(premultiplied_blend_callback, nullptr);
    draw_list_->Flags &=
        ~(ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedLinesUseTex |
          ImDrawListFlags_AntiAliasedFill);
}

PremultipliedBlend::~PremultipliedBlend() {
    if (!active_) return;
    draw_list_->Flags = saved_flags_;
    // Makes the renderer set up its default state again, which ends the special blending for later
    // shapes.
    draw_list_->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

ImU32 PremultipliedBlend::colour(PremultipliedRgba c) const {
    if (!active_) return ImGui::GetColorU32(to_straight(c));
    // Fading a premultiplied colour scales all four channels.
    const PremultipliedRgba faded = scale_premultiplied(c, ImGui::GetStyle().Alpha);
    // Packed without to_straight, since the blend mode takes premultiplied values. At style alpha
    // 0.5, power_halo becomes (19, 104, 62, 20).
    return IM_COL32(faded.r, faded.g, faded.b, faded.a);
}

}  // namespace kestrova
