#include "ui/dynamics_window.h"

#include <imgui_internal.h>

#include <algorithm>
#include <vector>

#include "app/kestrova_app.h"
#include "ui/widgets.h"

namespace kestrova {

void draw_level_history(const std::deque<float>& history, float threshold_db, bool power) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImRect R(p, ImVec2(p.x + 240.0f, p.y + 150.0f));
    const float w = R.GetWidth(), h = R.GetHeight();
    ImGui::Dummy(R.GetSize());

    dl->AddRectFilled(R.Min, R.Max, draw_colour(rgb_hex(0x0F1419)), 4.0f);
    dl->AddRect(R.Min, R.Max, draw_colour(rgb_hex(0x28323C)), 4.0f, 0, 1.0f);

    const struct {
        float f;
        const char* label;
    } grid[] = {{0.25f, "-15 dB"}, {0.5f, "-30 dB"}, {0.75f, "-45 dB"}};
    for (const auto& line : grid) {
        const float y = R.Min.y + line.f * h;
        {
            PremultipliedBlend glow(dl);
            dl->AddLine(ImVec2(R.Min.x, y), ImVec2(R.Max.x, y), glow.colour(premul(56, 56, 56, 10)),
                        1.0f);
        }
        const ImVec2 ts = text_size(FontFamily::Default, 9.0f, line.label);
        draw_text(dl, FontFamily::Default, 9.0f, ImVec2(R.Min.x + 5.0f, y - 6.0f - ts.y * 0.5f),
                  draw_colour(rgb_hex(0x646E78)), line.label);
    }

    if (power) {
        const float y = R.Max.y - level_fraction(threshold_db) * h;
        dl->AddLine(ImVec2(R.Min.x, y), ImVec2(R.Max.x, y), draw_colour(palette::red), 2.0f);
    }

    if (history.empty()) {
        const ImVec2 ts = text_size(FontFamily::Default, 18.0f, "BYPASS");
        draw_text(dl, FontFamily::Default, 18.0f,
                  ImVec2(R.GetCenter().x - ts.x * 0.5f, R.GetCenter().y - ts.y * 0.5f),
                  draw_colour(rgb_hex(0x3C4650)), "BYPASS");
        return;
    }

    std::vector<ImVec2> points;
    points.reserve(history.size());
    for (size_t i = 0; i < history.size(); ++i) {
        points.emplace_back(R.Min.x + static_cast<float>(i) * w / 180.0f,
                            R.Max.y - level_fraction(history[i]) * (h - 10.0f));
    }
    {
        PremultipliedBlend glow(dl);
        const ImU32 fill =
            glow.colour(power ? premul(0, 200, 255, 30) : premul(100, 110, 120, 20));
        for (size_t i = 0; i + 1 < points.size(); ++i) {
            dl->AddQuadFilled(points[i], points[i + 1], ImVec2(points[i + 1].x, R.Max.y),
                              ImVec2(points[i].x, R.Max.y), fill);
        }
    }
    dl->AddPolyline(points.data(), static_cast<int>(points.size()),
                    draw_colour(power ? rgb_hex(0x00E6FF) : rgb_hex(0x646E78)), ImDrawFlags_None,
                    1.5f);
}

void draw_dynamics_window_contents(KestrovaApp& app, const ImVec4& /*accent*/) {
    // A font pushed before this window's Begin and popped after it pops the
    // font texture off this window's draw list; text drawn then fails ImGui's
    // texture check. Put the atlas texture back when that happened.
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImTextureID font_texture = ImGui::GetFont()->ContainerAtlas->TexID;
    if (dl->_CmdHeader.TextureId != font_texture) dl->PushTextureID(font_texture);

    const bool power = app.limiter.enabled;
    const float width = std::max(ImGui::GetContentRegionAvail().x, 320.0f);

    struct Knob {
        const char* label;
        float min, max;
        const char* unit;
        float* field;
        bool needs_power;
    };
    const Knob knobs[] = {
        {"In Gain", -24.0f, 24.0f, "dB", &app.limiter.drive_db, false},
        {"Attack", 0.1f, 50.0f, "ms", &app.limiter.attack_ms, true},
        {"Threshold", -24.0f, 0.0f, "dB", &app.limiter.threshold_db, true},
        {"Release", 5.0f, 1000.0f, "ms", &app.limiter.release_ms, true},
    };
    if (ImGui::BeginTable("knobs", 4, ImGuiTableFlags_SizingStretchSame, ImVec2(width, 0.0f))) {
        for (const Knob& knob : knobs) {
            ImGui::TableNextColumn();
            const bool disabled = knob.needs_power && !power;
            if (disabled) ImGui::BeginDisabled();
            draw_analog_knob(knob.label, *knob.field, knob.min, knob.max, knob.unit);
            if (disabled) ImGui::EndDisabled();
        }
        ImGui::EndTable();
    }

    ImGui::Dummy(ImVec2(0.0f, 20.0f));

    // Meter row, items centred vertically on the 170-point meters.
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float x = p.x + std::max(0.0f, (ImGui::GetContentRegionAvail().x - 310.0f) * 0.5f);
    ImGui::SetCursorScreenPos(ImVec2(x, p.y));
    draw_vertical_vu_meter("IN", app.meter_in_left_db, app.meter_in_right_db);
    ImGui::SetCursorScreenPos(ImVec2(x + 34.0f + 10.0f, p.y + 10.0f));
    draw_level_history(app.level_history, app.limiter.threshold_db, power);
    ImGui::SetCursorScreenPos(ImVec2(x + 34.0f + 10.0f + 240.0f + 10.0f, p.y));
    draw_vertical_vu_meter("OUT", power ? app.meter_out_left_db : -60.0f,
                           power ? app.meter_out_right_db : -60.0f);
    ImGui::SetCursorScreenPos(p);
    ImGui::Dummy(ImVec2(x - p.x + 34.0f + 10.0f + 240.0f + 10.0f + 34.0f, 170.0f));

    ImGui::Dummy(ImVec2(0.0f, 15.0f));
    {
        FontScope font(FontFamily::Default, 11.0f);
        const char* caption = "Nivel de Salida (dBFS)";
        const float cw = ImGui::CalcTextSize(caption).x;
        ImGui::SetCursorScreenPos(
            ImVec2(p.x + std::max(0.0f, (width - cw) * 0.5f), ImGui::GetCursorScreenPos().y));
        ImGui::PushStyleColor(ImGuiCol_Text, straight_vec4(rgb_hex(0x919D9D)));
        ImGui::TextUnformatted(caption);
        ImGui::PopStyleColor();
    }
}

}  // namespace kestrova
