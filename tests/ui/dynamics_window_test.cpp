// The Dynamics Processor window's contents: the knobs and power, and drawing
// inside a window whose caller changed fonts around Begin.
#include "ui/dynamics_window.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/imgui_harness.h"

namespace kestrova {
namespace {

using test::id_path;
using test::ImGuiHarness;

const ImVec4 kAccent(0x26 / 255.0f, 0xD0 / 255.0f, 0x7C / 255.0f, 1.0f);

// The Dynamics Processor contents: knobs edit the limiter, three of them
// only while it is powered.
TEST(DynamicsWindow, KnobsFollowPower) {
    test::TestApp t;
    KestrovaApp& app = t.app;
    ImGuiHarness ui([&] { draw_dynamics_window_contents(app, kAccent); });
    ui.frames(2);
    EXPECT_TRUE(ui.shows("Nivel de Salida (dBFS)"));
    ImGuiWindow* w = ui.window("Console");
    auto knob_centre = [&](const char* label) {
        const auto r = ui.find(w, id_path(w->ID, {"knobs", label, "##knob"}));
        return r ? r->GetCenter() : ImVec2(-1.0f, -1.0f);
    };

    app.limiter.enabled = false;
    ui.frame();
    // Disabled items cannot be found by navigation; use the enabled layout.
    app.limiter.enabled = true;
    ui.frame();
    const ImVec2 gain = knob_centre("In Gain");
    const ImVec2 attack = knob_centre("Attack");
    ASSERT_GT(gain.x, 0.0f);
    ASSERT_GT(attack.x, 0.0f);

    app.limiter.enabled = false;
    ui.drag(attack, ImVec2(0.0f, -100.0f), 4);
    ui.drag(gain, ImVec2(0.0f, -100.0f), 4);
    EXPECT_FLOAT_EQ(app.limiter.attack_ms, 1.0f);
    EXPECT_FLOAT_EQ(app.limiter.drive_db, 24.0f);

    app.limiter.enabled = true;
    ui.drag(attack, ImVec2(0.0f, -100.0f), 4);
    EXPECT_FLOAT_EQ(app.limiter.attack_ms, 1.0f + 49.9f / 2.0f);
}

// A caller that pushes the title font before the window's Begin and pops it
// after leaves the window's draw list without the font texture; the contents
// still draw (ImGui would otherwise abort on its first text).
TEST(DynamicsWindow, DrawsAfterAFontPushStraddlingBegin) {
    test::TestApp t;
    t.app.level_history = {-20.0f, -10.0f};
    ImGuiHarness ui(
        [&] {
            ImGui::PushFont(ImGui::GetFont());
            ImGui::Begin("dynamics");
            ImGui::PopFont();
            draw_dynamics_window_contents(t.app, kAccent);
            ImGui::End();
        },
        ImVec2(960.0f, 720.0f), false);
    ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(intptr_t{1}));
    ui.frames(2);
    const ImDrawList* dl = ui.window("dynamics")->DrawList;
    for (const ImDrawCmd& cmd : dl->CmdBuffer) {
        if (cmd.ElemCount > 0) {
            EXPECT_EQ(cmd.TextureId, reinterpret_cast<ImTextureID>(intptr_t{1}));
        }
    }
}

}  // namespace
}  // namespace kestrova
