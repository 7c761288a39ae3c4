/*
 * Draws the instruments by hand: each one reserves its space in the layout with an ImGui item and
 * paints into the window's draw list at coordinates worked out from the cursor. The instrument
 * model turns values and levels into angles, lit segments and scale fractions, and the code here
 * turns those into pixels. The knob also takes input, and it does so before painting, so the arc,
 * pointer and readout show the value changed in the same frame. The two meters only display.
 */
#include "ui/widgets.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "ui/fonts.h"
#include "ui/frames.h"

namespace kestrova {

namespace {
// A rectangle by its corners.
struct Box {
    ImVec2 min, max;
};
}  // namespace

PremultipliedRgba zone_colour(MeterZone zone) {
    switch (zone) {
        case MeterZone::Green:
            return palette::accent;
        case MeterZone::Amber:
            return palette::amber;
        case MeterZone::Red:
            // Red shares the return after the switch, so a value outside the enum also gets a
            // colour.
            break;
    }
    return palette::red;
}

// ---------------------------------------------------------------------------
// Widgets

void draw_analog_knob(const char* label, float& value, float min, float max, const char* unit) {
    // The items inside use the fixed names "##knob" and "##readout", so the label is what keeps
    // two knobs apart. Knobs in the same ID scope need different labels.
    ImGui::PushID(label);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float left = ImGui::GetCursorScreenPos().x;
    const float avail = ImGui::GetContentRegionAvail().x;
    // Centres the next item in the width measured on entry and keeps the current y. An item wider
    // than that starts at the left edge instead of moving out past it.
    auto centre_next = [&](float width) {
        ImGui::SetCursorScreenPos(
            ImVec2(left + std::max(0.0f, (avail - width) * 0.5f), ImGui::GetCursorScreenPos().y));
    };

    {
        FontScope font(FontFamily::Default, 11.0f);
        centre_next(ImGui::CalcTextSize(label).x);
        ImGui::PushStyleColor(ImGuiCol_Text, straight_vec4(palette::scale_text));
        ImGui::TextUnformatted(label);
        ImGui::PopStyleColor();
    }
    ImGui::Dummy(ImVec2(0.0f, 5.0f));

    centre_next(48.0f);
    // Only this 48 x 48 square reacts to the mouse; the shadow (radius 27) and the arc (radius 25)
    // reach slightly beyond it.
    ImGui::InvisibleButton("##knob", ImVec2(48.0f, 48.0f));
    const bool active = ImGui::IsItemActive();
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 a = ImGui::GetItemRectMin();
    const ImVec2 c(a.x + 24.0f, a.y + 24.0f);

    const ImGuiIO& io = ImGui::GetIO();
    // Dragging depends on the item being active, not hovered, so it goes on when the pointer
    // leaves the square with the button held.
    if (active && io.MouseDelta.y != 0.0f)
        value = knob_after_drag(value, min, max, io.MouseDelta.y);
    if (hovered && io.MouseWheel != 0.0f) {
        value = knob_after_wheel(value, min, max, io.MouseWheel * kWheelPointsPerLine);
    }

    dl->AddCircleFilled(c, 27.0f, draw_colour(palette::knob_shadow));
    dl->AddCircle(c, 24.0f, draw_colour(palette::knob_ring), 0, 1.5f);
    dl->AddCircle(c, 23.0f, draw_colour(palette::unlit), 0, 1.0f);
    dl->AddCircleFilled(
        c, 22.0f,
        draw_colour((hovered || active) ? palette::knob_face_hovered : palette::knob_face));

    const float theta = knob_angle(value, min, max);
    auto at = [c](float r, float angle) {
        const Point q = knob_point({c.x, c.y}, r, angle);
        return ImVec2(q.x, q.y);
    };
    ImVec2 arc[21];
    for (int k = 0; k <= 20; ++k) {
        // Spreads 21 points evenly from -kKnobStart (k = 0) to theta (k = 20), so the arc grows
        // with the value and ends where the pointer line points.
        const float angle = (static_cast<float>(k) / 20.0f) * (theta + kKnobStart) - kKnobStart;
        arc[k] = at(25.0f, angle);
    }
    dl->AddPolyline(arc, 21, draw_colour(scale_premultiplied(palette::accent, 0.8f)),
                    ImDrawFlags_None, 2.5f);
    dl->AddLine(at(10.0f, theta), at(20.0f, theta), draw_colour(palette::accent), 3.0f);

    ImGui::Dummy(ImVec2(0.0f, 6.0f));

    // Readout: a small dark frame holding a drag field on the same value.
    const std::string shown = format_readout(value, unit);
    // The extra 2 pixels match the frame padding of 1 on each side set below, so the text just
    // fits.
    const float field_w = ImGui::CalcTextSize(shown.c_str()).x + 2.0f;
    const FrameLook look{palette::readout_fill, palette::readout_stroke, 1.0f, 2.0f, 10.0f, 3.0f};
    centre_next(field_w + 2.0f * look.margin_x);
    {
        FramedGroup frame(look);
        ImGui::PushStyleColor(ImGuiCol_Text, straight_vec4(palette::accent));
        // The field's own background is hidden in all three states so that the fill of the
        // surrounding frame shows through.
        ImGui::PushStyleColor(ImGuiCol_FrameBg, to_straight(palette::transparent));
        ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, to_straight(palette::transparent));
        ImGui::PushStyleColor(ImGuiCol_FrameBgActive, to_straight(palette::transparent));
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(1.0f, 0.0f));
        ImGui::SetNextItemWidth(field_w);
        // Edits a copy, so a value nobody touches in the field is not rounded.
        float edited = value;
        const std::string format = readout_format(value, unit);
        // Rounding is ours (one decimal) so slow drags still accumulate.
        if (ImGui::DragFloat("##readout", &edited, 0.1f, min, max, format.c_str(),
                             ImGuiSliderFlags_AlwaysClamp | ImGuiSliderFlags_NoRoundToFormat)) {
            // Rounds to one decimal, e.g. 3.27 to 3.3. The second clamp is needed because rounding
            // can pass a limit: with max 2.25, the value 2.25 would become 2.3.
            value = std::clamp(std::round(edited * 10.0f) / 10.0f, min, max);
        }
        ImGui::PopStyleVar();
        ImGui::PopStyleColor(4);
    }
    ImGui::PopID();
}

void draw_vu_meter(const char* label, float level_db) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float avail = ImGui::GetContentRegionAvail().x;
    const float row_h = std::max(ImGui::GetFrameHeight(), 22.0f);

    const ImVec2 label_size = text_size(FontFamily::HelveticaBold, 12.0f, label);
    // Centres the label in a column 20 wide, at the middle of the row's height.
    draw_text(dl, FontFamily::HelveticaBold, 12.0f,
              ImVec2(p.x + (20.0f - label_size.x) * 0.5f,
                     p.y + (row_h - 22.0f) * 0.5f + (22.0f - label_size.y) * 0.5f),
              draw_colour(palette::meter_name), label);

    const float bar_x = p.x + 20.0f + ImGui::GetStyle().ItemSpacing.x;
    const float W = std::max(0.0f, p.x + avail - bar_x);
    const Box R{ImVec2(bar_x, p.y + (row_h - 18.0f) * 0.5f),
                ImVec2(bar_x + W, p.y + (row_h - 18.0f) * 0.5f + 18.0f)};
    // Reserves the row only. The scale numbers start 8 below the bar, which in a row 22 high is 6
    // below the reserved space, so the surrounding layout has to leave room for them.
    ImGui::Dummy(ImVec2(avail, row_h));

    dl->AddRectFilled(R.min, R.max, draw_colour(palette::trough), 2.0f);
    dl->AddRect(R.min, R.max, draw_colour(palette::meter_frame), 2.0f, 0, 1.0f);

    // Fits 36 whole-pixel segments with 35 gaps of 1 inside a 2 pixel inset. With W = 300, w is 7
    // and used is 287, and the 9 pixels left over are split between both ends by x0. Below W = 75,
    // w is 0. The 36 must agree with kHorizontalSegments.
    const float w = std::max(0.0f, std::floor((W - 4.0f - 35.0f) / 36.0f));
    const float used = 36.0f * w + 35.0f;
    const float x0 = R.min.x + 2.0f + (W - 4.0f - used) / 2.0f;
    const auto segments = horizontal_segments(level_db);
    for (int i = 0; i < kHorizontalSegments; ++i) {
        const float x = x0 + static_cast<float>(i) * (w + 1.0f);
        const ImVec2 a(x, R.min.y + 2.0f), b(x + w, R.max.y - 2.0f);
        if (!segments[i].lit) {
            dl->AddRectFilled(a, b, draw_colour(palette::unlit), 1.0f);
            continue;
        }
        dl->AddRectFilled(a, b, draw_colour(zone_colour(segments[i].zone)), 1.0f);
        // A faint larger copy on top makes the lit segment glow half a pixel past its edges.
        dl->AddRectFilled(ImVec2(a.x - 0.5f, a.y - 0.5f), ImVec2(b.x + 0.5f, b.y + 0.5f),
                          draw_colour(scale_premultiplied(zone_colour(segments[i].zone), 0.15f)),
                          1.0f);
    }

    for (int v : {-60, -50, -40, -30, -20, -15, -10, -5, -3, 0}) {
        // Scaled over the width the segments use, starting at x0, so the ticks line up with the
        // segments and not with the frame.
        const float x = x0 + level_fraction(static_cast<float>(v)) * used;
        dl->AddLine(ImVec2(x, R.min.y), ImVec2(x, R.max.y), draw_colour(palette::tick), 1.0f);
        // Holds the longest number, "-60", with its terminator.
        char number[8];
        std::snprintf(number, sizeof number, "%d", v);
        const ImVec2 ns = text_size(FontFamily::Default, 9.0f, number);
        draw_text(dl, FontFamily::Default, 9.0f, ImVec2(x - ns.x * 0.5f, R.max.y + 8.0f),
                  draw_colour(v >= -3 ? palette::red : palette::scale_text), number);
    }
}

void draw_vertical_vu_meter(const char* label, float left_db, float right_db) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    constexpr float block_w = 34.0f, block_h = 170.0f, h = 140.0f;

    const ImVec2 label_size = text_size(FontFamily::HelveticaBold, 11.0f, label);
    draw_text(dl, FontFamily::HelveticaBold, 11.0f,
              ImVec2(p.x + (block_w - label_size.x) * 0.5f, p.y), draw_colour(palette::meter_name),
              label);
    // The trough is 24 wide in a block of 34, which leaves 5 on each side; the scale ticks use the
    // left margin.
    const ImVec2 r_min(p.x + (block_w - 24.0f) * 0.5f, p.y + label_size.y + 4.0f);
    const Box R{r_min, ImVec2(r_min.x + 24.0f, r_min.y + h)};
    // Of the 170 reserved, the trough takes 140 and the gap above it 4, leaving 26 for the label
    // and the lower frame edge.
    ImGui::Dummy(ImVec2(block_w, block_h));

    const float cx = R.min.x + 12.0f;
    dl->AddRect(ImVec2(R.min.x - 2.0f, R.min.y - 2.0f), ImVec2(R.max.x + 2.0f, R.max.y + 2.0f),
                draw_colour(palette::card_stroke), 3.0f, 0, 1.0f);
    dl->AddRectFilled(R.min, R.max, draw_colour(palette::trough), 2.0f);

    // Fits 30 rows with 29 gaps of 1.5 (43.5 in all). For h = 140, s is 3 and used is 133.5, so
    // bottom0 lies 3.25 above the trough's lower edge. The 30 must agree with kVerticalRows.
    const float s = std::floor((h - 43.5f) / 30.0f);
    const float used = 30.0f * s + 43.5f;
    const float bottom0 = R.max.y - (h - used) / 2.0f;
    const auto left = vertical_rows(left_db);
    const auto right = vertical_rows(right_db);
    auto bar = [&](const Segment& seg, float x_a, float x_b, float top, float bottom) {
        if (!seg.lit) {
            dl->AddRectFilled(ImVec2(x_a, top), ImVec2(x_b, bottom), draw_colour(palette::unlit),
                              1.0f);
            return;
        }
        dl->AddRectFilled(ImVec2(x_a, top), ImVec2(x_b, bottom), draw_colour(zone_colour(seg.zone)),
                          1.0f);
        dl->AddRectFilled(ImVec2(x_a - 1.0f, top - 1.0f), ImVec2(x_b + 1.0f, bottom + 1.0f),
                          draw_colour(scale_premultiplied(zone_colour(seg.zone), 0.2f)), 1.0f);
    };
    for (int i = 0; i < kVerticalRows; ++i) {
        // Row 0 is the lowest and each further row sits s + 1.5 = 4.5 higher.
        const float bottom = bottom0 - static_cast<float>(i) * (s + 1.5f);
        const float top = bottom - s;
        // Both bars are 9 wide, with a gap of 2 around the centre line.
        bar(left[i], R.min.x + 2.0f, cx - 1.0f, top, bottom);
        bar(right[i], cx + 1.0f, R.max.x - 2.0f, top, bottom);
    }

    for (int v : {-60, -50, -40, -30, -20, -15, -10, -7, -5, -3, -1, 0}) {
        // Screen y grows downwards, so the fraction is subtracted from the bottom edge; a fraction
        // of 0.5 lands 70 above it.
        const float y = R.max.y - level_fraction(static_cast<float>(v)) * h;
        dl->AddLine(ImVec2(R.min.x - 4.0f, y), ImVec2(R.min.x - 1.0f, y),
                    draw_colour(v >= -3 ? palette::hot_tick : palette::cold_tick), 1.0f);
    }
}

}  // namespace kestrova
