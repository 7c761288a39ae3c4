#include "ui/dynamics_window.h"

#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/kestrova_app.h"
#include "ui/widgets.h"

namespace kestrova {

namespace {

// A fixed identifier, so the visible title can change without losing state.
constexpr const char* kDynamicsTitle = "📊 Dynamics Processor";
constexpr const char* kDynamicsId = "###dynamics_processor";

}  // namespace

void draw_level_history(const std::deque<float>& history, float threshold_db, bool power) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImRect R(p, ImVec2(p.x + 240.0f, p.y + 150.0f));
    const float w = R.GetWidth(), h = R.GetHeight();
    ImGui::Dummy(R.GetSize());

    dl->AddRectFilled(R.Min, R.Max, draw_colour(palette::graph_fill), 4.0f);
    dl->AddRect(R.Min, R.Max, draw_colour(palette::meter_frame), 4.0f, 0, 1.0f);

    const struct {
        float f;
        const char* label;
    } grid[] = {{0.25f, "-15 dB"}, {0.5f, "-30 dB"}, {0.75f, "-45 dB"}};
    for (const auto& line : grid) {
        const float y = R.Min.y + line.f * h;
        {
            PremultipliedBlend glow(dl);
            dl->AddLine(ImVec2(R.Min.x, y), ImVec2(R.Max.x, y), glow.colour(palette::graph_grid),
                        1.0f);
        }
        const ImVec2 ts = text_size(FontFamily::Default, 9.0f, line.label);
        draw_text(dl, FontFamily::Default, 9.0f, ImVec2(R.Min.x + 5.0f, y - 6.0f - ts.y * 0.5f),
                  draw_colour(palette::graph_label), line.label);
    }

    if (power) {
        const float y = R.Max.y - level_fraction(threshold_db) * h;
        dl->AddLine(ImVec2(R.Min.x, y), ImVec2(R.Max.x, y), draw_colour(palette::red), 2.0f);
    }

    if (history.empty()) {
        const ImVec2 ts = text_size(FontFamily::Default, 18.0f, "BYPASS");
        draw_text(dl, FontFamily::Default, 18.0f,
                  ImVec2(R.GetCenter().x - ts.x * 0.5f, R.GetCenter().y - ts.y * 0.5f),
                  draw_colour(palette::bypass_text), "BYPASS");
        return;
    }

    std::vector<ImVec2> points;
    points.reserve(history.size());
    for (size_t i = 0; i < history.size(); ++i) {
        points.emplace_back(
            R.Min.x + static_cast<float>(i) * w / static_cast<float>(kLevelHistoryLength),
            R.Max.y - level_fraction(history[i]) * (h - 10.0f));
    }
    {
        PremultipliedBlend glow(dl);
        const ImU32 fill = glow.colour(power ? palette::curve_fill : palette::bypass_fill);
        for (size_t i = 0; i + 1 < points.size(); ++i) {
            dl->AddQuadFilled(points[i], points[i + 1], ImVec2(points[i + 1].x, R.Max.y),
                              ImVec2(points[i].x, R.Max.y), fill);
        }
    }
    dl->AddPolyline(points.data(), static_cast<int>(points.size()),
                    draw_colour(power ? palette::curve : palette::graph_label), ImDrawFlags_None,
                    1.5f);
}

void draw_dynamics_window(KestrovaApp& app, const ImVec4& accent) {
    if (!app.show_dynamics) return;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(display.x - 15.0f, 15.0f), ImGuiCond_Always, ImVec2(1.0f, 0.0f));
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
    bool open = true;
    const std::string title = ui_text(kDynamicsTitle) + kDynamicsId;
    const bool visible = ImGui::Begin(
        title.c_str(), &open,
        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
            ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::PopStyleColor(5);
    ImGui::PopStyleVar(2);
    if (title_font) ImGui::PushFont(ImGui::GetIO().FontDefault);  // nullptr: the atlas's first
    if (visible) draw_dynamics_window_contents(app, accent);
    if (title_font) ImGui::PopFont();
    ImGui::End();
    if (title_font) ImGui::PopFont();
    if (!open) app.show_dynamics = false;
}

void draw_dynamics_window_contents(KestrovaApp& app, const ImVec4& /*accent*/) {
    // Whatever font pushes the caller made around this window's Begin, the
    // contents draw with the current font's texture: pushed here and popped
    // at the end, so the draw list's texture stack is left as found.
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushTextureID(ImGui::GetFont()->ContainerAtlas->TexID);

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
        ImGui::PushStyleColor(ImGuiCol_Text, straight_vec4(palette::text));
        ImGui::TextUnformatted(caption);
        ImGui::PopStyleColor();
    }
    dl->PopTextureID();
}

}  // namespace kestrova
