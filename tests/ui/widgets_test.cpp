// The drawn instruments: meters lit by level, the knob and its readout
// driven with the mouse, and the level history graph.
#include "ui/widgets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <span>

#include "meter_cases.h"
#include "support/imgui_harness.h"
#include "ui/dynamics_window.h"

namespace kestrova {
namespace {

using test::ImGuiHarness;
using test::LevelCase;

size_t count_vertices(const ImDrawList* dl, ImU32 col) {
    size_t n = 0;
    for (const ImDrawVert& v : dl->VtxBuffer) n += v.col == col ? 1 : 0;
    return n;
}

// The drawn meter: every lit segment gets a halo in its zone colour, so
// counting halo vertices per colour counts lit segments per zone.
TEST(Meters, DrawnHalosMatchLitSegments) {
    struct Drawn {
        bool vertical;
        float f;  // halo scale
        std::span<const LevelCase> cases;
    };
    for (const Drawn& d :
         {Drawn{false, 0.15f, test::kHorizontalCases}, Drawn{true, 0.2f, test::kVerticalCases}}) {
        float level = 0.0f;
        ImGuiHarness ui([&] {
            if (d.vertical) {
                draw_vertical_vu_meter("IN", level, level);
            } else {
                draw_vu_meter("L", level);
            }
        });
        auto halo_counts = [&](float db) {
            level = db;
            ui.frame();
            const ImDrawList* dl = ui.window("Console")->DrawList;
            std::array<size_t, 3> n{};
            const PremultipliedRgba zones[] = {palette::accent, palette::amber, palette::red};
            for (int z = 0; z < 3; ++z)
                n[z] = count_vertices(dl, to_straight(scale_premultiplied(zones[z], d.f)));
            return n;
        };
        // Calibrate with everything lit: all halos have the same shape.
        const auto full = halo_counts(0.0f);
        const size_t bars = d.vertical ? 2 : 1;
        const size_t per_halo = full[2] / (2 * bars);
        ASSERT_GT(per_halo, 0u);
        for (const LevelCase& c : d.cases) {
            const auto n = halo_counts(c.level_db);
            EXPECT_EQ(n[0], per_halo * bars * c.green)
                << c.level_db << (d.vertical ? " vertical" : "");
            EXPECT_EQ(n[1], per_halo * bars * c.amber) << c.level_db;
            EXPECT_EQ(n[2], per_halo * bars * c.red) << c.level_db;
        }
    }
}

// The knob driven with the mouse: press on the face and drag.
TEST(Knob, MouseDragsAndWheelsTheValue) {
    float value = -24.0f;
    ImGuiHarness ui([&] { draw_analog_knob("In Gain", value, -24.0f, 24.0f, "dB"); });
    ImGuiWindow* w = nullptr;
    ui.frame();
    w = ui.window("Console");
    const ImGuiID knob_id = test::id_path(w->ID, {"In Gain", "##knob"});
    const auto area = ui.find(w, knob_id);
    ASSERT_TRUE(area);
    EXPECT_NEAR(area->GetWidth(), 48.0f, 0.01f);
    const ImVec2 c = area->GetCenter();

    ui.drag(c, ImVec2(0.0f, -200.0f), 8);  // up 200 points: the whole range
    EXPECT_FLOAT_EQ(value, 24.0f);
    ui.drag(c, ImVec2(0.0f, 100.0f), 4);  // down 100: half of it
    EXPECT_FLOAT_EQ(value, 0.0f);
    ui.drag(c, ImVec2(0.0f, 900.0f), 3);  // far past the end
    EXPECT_FLOAT_EQ(value, -24.0f);
    EXPECT_TRUE(ui.shows("In Gain"));

    ui.wheel(c, 1.0f);
    EXPECT_FLOAT_EQ(value, -24.0f + kWheelPointsPerLine * 48.0f / 400.0f);
    ui.wheel(ImVec2(c.x + 200.0f, c.y), 1.0f);  // not over the knob
    EXPECT_FLOAT_EQ(value, -24.0f + kWheelPointsPerLine * 48.0f / 400.0f);
}

TEST(Knob, ReadoutDragsTheValue) {
    // The readout is a drag field on the same value: 0.1 per point, clamped,
    // and slow drags from a whole number still move it.
    float value = 10.0f;
    ImGuiHarness ui([&] { draw_analog_knob("Attack", value, 0.1f, 50.0f, "ms"); });
    ui.frame();
    EXPECT_TRUE(ui.shows("10 ms"));
    ImGuiWindow* w = ui.window("Console");
    const auto field = ui.find(w, test::id_path(w->ID, {"Attack", "##readout"}));
    ASSERT_TRUE(field);
    // ImGui holds the first few points back as a drag threshold.
    ui.drag(field->GetCenter(), ImVec2(25.0f, 0.0f), 25);
    EXPECT_GE(value, 12.0f);
    EXPECT_LE(value, 12.5f);
    EXPECT_FLOAT_EQ(value, std::round(value * 10.0f) / 10.0f);  // one decimal
    EXPECT_TRUE(ui.shows(format_readout(value, "ms"))) << ui.text();
    ui.drag(field->GetCenter(), ImVec2(-900.0f, 0.0f), 10);
    EXPECT_FLOAT_EQ(value, 0.1f);
}

TEST(Knob, DisabledColumnIgnoresTheMouse) {
    float value = 100.0f;
    ImGuiHarness ui([&] {
        ImGui::BeginDisabled();
        draw_analog_knob("Release", value, 5.0f, 1000.0f, "ms");
        ImGui::EndDisabled();
    });
    ui.frame();
    // Same position as an enabled knob would have: top centre of the window.
    ImGuiWindow* w = ui.window("Console");
    const float cx = w->Pos.x + w->Size.x * 0.5f;
    for (float y = 20.0f; y < 100.0f; y += 10.0f) ui.drag(ImVec2(cx, y), ImVec2(0.0f, -100.0f), 2);
    ui.wheel(ImVec2(cx, 60.0f), 3.0f);
    EXPECT_FLOAT_EQ(value, 100.0f);
}

// The level history graph: threshold line and curve colours follow power,
// and an empty history draws no curve.
TEST(LevelHistory, ColoursFollowPowerAndHistory) {
    struct Case {
        bool power;
        bool empty;
        bool threshold_line, cyan_curve, grey_curve;
    };
    std::deque<float> history;
    bool power = false;
    ImGuiHarness ui([&] { draw_level_history(history, -6.0f, power); });
    for (const Case& c :
         {Case{true, false, true, true, false}, Case{false, false, false, false, true},
          Case{true, true, true, false, false}, Case{false, true, false, false, false}}) {
        power = c.power;
        history.clear();
        if (!c.empty) history = {-60.0f, -20.0f, -10.0f, -3.0f};
        ui.frame();
        const ImDrawList* dl = ui.window("Console")->DrawList;
        EXPECT_EQ(count_vertices(dl, to_straight(palette::red)) > 0, c.threshold_line);
        EXPECT_EQ(count_vertices(dl, to_straight(rgb_hex(0x00E6FF))) > 0, c.cyan_curve);
        EXPECT_EQ(count_vertices(dl, to_straight(rgb_hex(0x3C4650))) > 0, c.empty);  // "BYPASS"
        // Grey is also the grid label colour: compare against the empty graph.
        const size_t grey = count_vertices(dl, to_straight(rgb_hex(0x646E78)));
        history.clear();
        ui.frame();
        const size_t grey_without_curve =
            count_vertices(ui.window("Console")->DrawList, to_straight(rgb_hex(0x646E78)));
        EXPECT_EQ(grey > grey_without_curve, c.grey_curve);
    }
}

}  // namespace
}  // namespace kestrova
