// Instrument widgets: colour handling, meter segments and their drawing,
// knob geometry and interaction, the readout, and name shortening.
#include "ui/widgets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "support/imgui_harness.h"
#include "ui/dynamics_window.h"

namespace kestrova {
namespace {

using test::ImGuiHarness;

size_t count_vertices(const ImDrawList* dl, ImU32 col) {
    size_t n = 0;
    for (const ImDrawVert& v : dl->VtxBuffer) n += v.col == col ? 1 : 0;
    return n;
}

TEST(Colours, StraightAlpha) {
    // c * 255 / a, rounded; opaque colours pass unchanged; channels above
    // alpha saturate.
    EXPECT_EQ(to_straight(premul(30, 166, 99, 204)), IM_COL32(38, 208, 124, 204));
    EXPECT_EQ(to_straight(rgb_hex(0x26D07C)), IM_COL32(0x26, 0xD0, 0x7C, 255));
    EXPECT_EQ(to_straight(premul(0, 0, 0, 180)), IM_COL32(0, 0, 0, 180));
    EXPECT_EQ(to_straight(premul(56, 56, 56, 10)), IM_COL32(255, 255, 255, 10));
    EXPECT_EQ(to_straight(premul(0, 0, 0, 0)), 0u);
    EXPECT_EQ(premul_from(ImVec4(1.0f, 0.5f, 0.0f, 0.5f)), premul(128, 64, 0, 128));
}

struct LevelCase {
    float level_db;
    int green, amber, red;  // lit segments per zone
};

// Horizontal: segments 0-27 green, 28-33 amber, 34-35 red.
constexpr LevelCase kHorizontalCases[] = {
    {-80.0f, 1, 0, 0}, {-60.0f, 1, 0, 0}, {-12.0f, 28, 1, 0},
    {-3.0f, 28, 6, 0}, {0.0f, 28, 6, 2},  {6.0f, 28, 6, 2},
};
// Vertical: rows 0-23 green, 24-27 amber, 28-29 red.
constexpr LevelCase kVerticalCases[] = {
    {-60.0f, 1, 0, 0},
    {-12.0f, 24, 0, 0},
    {-3.0f, 24, 4, 0},
    {0.0f, 24, 4, 2},
};

template <size_t N>
void expect_zones(const std::array<Segment, N>& segments, const LevelCase& c) {
    int lit[3] = {0, 0, 0};
    bool lit_run_ended = false;
    for (const Segment& s : segments) {
        if (!s.lit) {
            lit_run_ended = true;
            continue;
        }
        EXPECT_FALSE(lit_run_ended) << "lit segments must be one run from the bottom";
        lit[s.zone == palette::accent ? 0 : s.zone == palette::amber ? 1 : 2]++;
    }
    EXPECT_EQ(lit[0], c.green) << c.level_db;
    EXPECT_EQ(lit[1], c.amber) << c.level_db;
    EXPECT_EQ(lit[2], c.red) << c.level_db;
}

TEST(Meters, SegmentsLitAndZonedByLevel) {
    for (const LevelCase& c : kHorizontalCases) expect_zones(horizontal_segments(c.level_db), c);
    for (const LevelCase& c : kVerticalCases) expect_zones(vertical_rows(c.level_db), c);

    const auto all = horizontal_segments(0.0f);
    EXPECT_EQ(all[27].zone, palette::accent);
    EXPECT_EQ(all[28].zone, palette::amber);  // exactly -12 dB
    EXPECT_EQ(all[33].zone, palette::amber);
    EXPECT_EQ(all[34].zone, palette::red);
    const auto rows = vertical_rows(0.0f);
    EXPECT_EQ(rows[23].zone, palette::accent);
    EXPECT_EQ(rows[24].zone, palette::amber);
    EXPECT_EQ(rows[28].zone, palette::red);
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
         {Drawn{false, 0.15f, kHorizontalCases}, Drawn{true, 0.2f, kVerticalCases}}) {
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

TEST(Knob, AngleAndPointer) {
    const float deg = std::numbers::pi_v<float> / 180.0f;
    EXPECT_NEAR(knob_angle(-24.0f, -24.0f, 24.0f), -135.0f * deg, 1e-6f);
    EXPECT_NEAR(knob_angle(24.0f, -24.0f, 24.0f), 135.0f * deg, 1e-6f);
    EXPECT_NEAR(knob_angle(0.0f, -24.0f, 24.0f), 0.0f, 1e-6f);

    // Angles grow clockwise from straight up: min points down-left, max
    // down-right (screen y grows downwards).
    const ImVec2 c(100.0f, 100.0f);
    const ImVec2 at_min = knob_point(c, 20.0f, knob_angle(5.0f, 5.0f, 1000.0f));
    const ImVec2 at_max = knob_point(c, 20.0f, knob_angle(1000.0f, 5.0f, 1000.0f));
    const ImVec2 up = knob_point(c, 20.0f, 0.0f);
    EXPECT_LT(at_min.x, c.x);
    EXPECT_GT(at_min.y, c.y);
    EXPECT_GT(at_max.x, c.x);
    EXPECT_GT(at_max.y, c.y);
    EXPECT_NEAR(up.x, 100.0f, 1e-4f);
    EXPECT_NEAR(up.y, 80.0f, 1e-4f);
}

TEST(Knob, DragWheelAndClamp) {
    EXPECT_FLOAT_EQ(knob_after_drag(-24.0f, -24.0f, 24.0f, -200.0f), 24.0f);
    EXPECT_FLOAT_EQ(knob_after_drag(0.0f, -24.0f, 24.0f, 50.0f), -12.0f);
    EXPECT_FLOAT_EQ(knob_after_drag(20.0f, -24.0f, 24.0f, -1000.0f), 24.0f);
    EXPECT_FLOAT_EQ(knob_after_drag(-20.0f, -24.0f, 24.0f, 1000.0f), -24.0f);
    EXPECT_FLOAT_EQ(knob_after_wheel(100.0f, 5.0f, 1000.0f, 40.0f),
                    100.0f + 40.0f * 995.0f / 400.0f);
    EXPECT_FLOAT_EQ(knob_after_wheel(6.0f, 5.0f, 1000.0f, -40.0f), 5.0f);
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

TEST(Knob, ReadoutFormatAndDrag) {
    struct Case {
        float value;
        const char* unit;
        const char* shown;
    };
    for (const Case& c : {Case{-24.0f, "dB", "-24 dB"}, Case{1.5f, "ms", "1.5 ms"},
                          Case{0.1f, "ms", "0.1 ms"}, Case{1000.0f, "ms", "1000 ms"},
                          Case{-0.0f, "dB", "0 dB"}, Case{3.14159f, "dB", "3.1 dB"}}) {
        EXPECT_EQ(format_readout(c.value, c.unit), c.shown);
    }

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

TEST(Text, TruncateCountsCharacters) {
    const std::string n44(44, 'a');
    const std::string n45 = std::string(20, 'x') + "12345" + std::string(20, 'y');
    const std::string accented =
        "Micrófono USB Ñandú de estudio profesional (analógico)";  // 54 chars
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    };
    const Case cases[] = {
        {n44, 44, n44},
        {n45, 44, std::string(20, 'x') + "..." + std::string(20, 'y')},
        {"short", 32, "short"},
        {"", 32, ""},
        {std::string(33, 'd'), 32, std::string(14, 'd') + "..." + std::string(14, 'd')},
        {accented, 44, "Micrófono USB Ñandú " + std::string("...") + "fesional (analógico)"},
        {"ééééé", 5, "ééééé"},
        {"éééééé", 5, "é...é"},
    };
    for (const Case& c : cases) EXPECT_EQ(truncate_string(c.in, c.max), c.out) << c.in;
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
