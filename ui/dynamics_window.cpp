/*
 * Draws the floating dynamics window in three layers. The outer function checks the visibility
 * flag and gives draw_console_window a callback that draws the contents. The contents bind the
 * knobs straight to app.limiter, then place the two meters and the history graph by absolute
 * cursor positions. Because the graph is drawn after the knobs, its threshold line follows a
 * turned knob within the same frame.
 */
#include "ui/dynamics_window.h"

#include <imgui.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/kestrova_app.h"
#include "ui/fonts.h"
#include "ui/frames.h"
#include "ui/instrument_model.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace kestrova {

namespace {

// A fixed identifier, so the visible title can change without losing state.
constexpr const char* kDynamicsTitle = "📊 Dynamics Processor";
constexpr const char* kDynamicsId = "###dynamics_processor";

}  // namespace

// Fractions from level_fraction are measured up from the bottom edge, so a higher level gives a
// smaller y. Painting order matters: background, grid and threshold come first, then either the
// BYPASS caption or the curve.
void draw_level_history(const std::deque<float>& history, float threshold_db, bool power) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // The meter row below repeats this 240 in its offsets, so a new width has to be changed there
    // as well.
    const float w = 240.0f, h = 150.0f;
    const ImVec2 lo = p, hi(p.x + w, p.y + h);
    const ImVec2 centre(p.x + w * 0.5f, p.y + h * 0.5f);
    // Draw list calls do not move the layout cursor; this reserves the graph's space in the
    // window.
    ImGui::Dummy(ImVec2(w, h));

    dl->AddRectFilled(lo, hi, draw_colour(palette::graph_fill), 4.0f);
    dl->AddRect(lo, hi, draw_colour(palette::meter_frame), 4.0f, 0, 1.0f);

    // `f` runs down from the top edge, and the labels are plain text matched to it on a 60 dB
    // scale: 0.25 of 60 gives -15 dB, at y = 37.5 of 150.
    const struct {
        float f;
        const char* label;
    } grid[] = {{0.25f, "-15 dB"}, {0.5f, "-30 dB"}, {0.75f, "-45 dB"}};
    for (const auto& line : grid) {
        const float y = lo.y + line.f * h;
        {
            PremultipliedBlend glow(dl);
            dl->AddLine(ImVec2(lo.x, y), ImVec2(hi.x, y), glow.colour(palette::graph_grid), 1.0f);
        }
        const ImVec2 ts = text_size(FontFamily::Default, 9.0f, line.label);
        draw_text(dl, FontFamily::Default, 9.0f, ImVec2(lo.x + 5.0f, y - 6.0f - ts.y * 0.5f),
                  draw_colour(palette::graph_label), line.label);
    }

    if (power) {
        const float y = hi.y - level_fraction(threshold_db) * h;
        dl->AddLine(ImVec2(lo.x, y), ImVec2(hi.x, y), draw_colour(palette::red), 2.0f);
    }

    // Tested on the history alone, so an empty one shows the caption even while `power` is true.
    // The return also keeps the curve code from running without points.
    if (history.empty()) {
        const ImVec2 ts = text_size(FontFamily::Default, 18.0f, "BYPASS");
        draw_text(dl, FontFamily::Default, 18.0f,
                  ImVec2(centre.x - ts.x * 0.5f, centre.y - ts.y * 0.5f),
                  draw_colour(palette::bypass_text), "BYPASS");
        return;
    }

    std::vector<ImVec2> points;
    points.reserve(history.size());
    // The step between points depends on the full history length, not on the current count, so a
    // half-filled history ends in the middle of the graph instead of being stretched. Index 0 sits
    // at the left edge. A fraction of 1 peaks 10 points below the top.
    for (size_t i = 0; i < history.size(); ++i) {
        points.emplace_back(
            lo.x + static_cast<float>(i) * w / static_cast<float>(kLevelHistoryLength),
            hi.y - level_fraction(history[i]) * (h - 10.0f));
    }
    {
        PremultipliedBlend glow(dl);
        const ImU32 fill = glow.colour(power ? palette::curve_fill : palette::bypass_fill);
        // One quad per pair of neighbours, since the whole area under the curve is rarely convex
        // and the draw list fills convex shapes. A single point yields no quad.
        for (size_t i = 0; i + 1 < points.size(); ++i) {
            dl->AddQuadFilled(points[i], points[i + 1], ImVec2(points[i + 1].x, hi.y),
                              ImVec2(points[i].x, hi.y), fill);
        }
    }
    dl->AddPolyline(points.data(), static_cast<int>(points.size()),
                    draw_colour(power ? palette::curve : palette::graph_label), ImDrawFlags_None,
                    1.5f);
}

void draw_dynamics_window(KestrovaApp& app, const ImVec4& accent) {
    if (!app.show_dynamics) return;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // Set afresh each frame; a close clears the local, and the app's flag follows once the window
    // has been drawn.
    bool open = true;
    const std::string title = ui_text(kDynamicsTitle) + kDynamicsId;
    draw_console_window(title.c_str(), ImVec2(display.x - 15.0f, 15.0f), ImVec2(1.0f, 0.0f), &open,
                        [&] { draw_dynamics_window_contents(app, accent); });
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
    // Each entry points at the live limiter field. In Gain stays adjustable with the limiter off,
    // while the other three are greyed out.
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
    // The graph is 150 high beside 170-point meters, so 10 points down centres it.
    ImGui::SetCursorScreenPos(ImVec2(x + 34.0f + 10.0f, p.y + 10.0f));
    draw_level_history(app.level_history, app.limiter.threshold_db, power);
    ImGui::SetCursorScreenPos(ImVec2(x + 34.0f + 10.0f + 240.0f + 10.0f, p.y));
    // With the limiter off, the meter is fed -60 on both channels instead of the stored output
    // levels.
    draw_vertical_vu_meter("OUT", power ? app.meter_out_left_db : -60.0f,
                           power ? app.meter_out_right_db : -60.0f);
    // Back to the row's origin, so that one item covers the whole row and the layout continues
    // below it, whichever piece was placed last.
    ImGui::SetCursorScreenPos(p);
    ImGui::Dummy(ImVec2(x - p.x + 34.0f + 10.0f + 240.0f + 10.0f + 34.0f, 170.0f));

    ImGui::Dummy(ImVec2(0.0f, 15.0f));
    {
        // Set before measuring, so the caption is centred with the size it is drawn in.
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
