// A frame is painted when, and only when, its draw data differs from the
// last painted one; the whole console, left alone, draws identical frames.
#include "ui/repaint_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/frame_model.h"
#include "support/imgui_harness.h"

namespace kestrova {
namespace {

using test::ImGuiHarness;

// What one frame draws, with each part a case can change on its own.
struct Scene {
    ImU32 colour = IM_COL32(200, 40, 40, 255);
    float clip_right = 400.0f;
    ImTextureID texture = nullptr;
    bool callback = false;
    bool second_window = true;
    bool last_rect = true;

    void draw() const {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->PushClipRect(ImVec2(0.0f, 0.0f), ImVec2(clip_right, 300.0f));
        dl->AddRectFilled(ImVec2(10.0f, 10.0f), ImVec2(60.0f, 40.0f), colour);
        dl->AddImage(texture, ImVec2(70.0f, 10.0f), ImVec2(90.0f, 30.0f));
        if (callback) dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
        if (last_rect) dl->AddRectFilled(ImVec2(10.0f, 50.0f), ImVec2(60.0f, 80.0f), colour);
        dl->PopClipRect();
        if (second_window) {
            ImGui::Begin("second");
            ImGui::TextUnformatted("second window");
            ImGui::End();
        }
    }
};

TEST(RepaintCheck, PaintsOnlyFramesThatDrawSomethingElse) {
    const struct Case {
        const char* what;
        std::function<void(Scene&)> change;
    } cases[] = {
        {"a colour (same geometry)", [](Scene& s) { s.colour = IM_COL32(200, 40, 41, 255); }},
        {"a clip rectangle", [](Scene& s) { s.clip_right = 401.0f; }},
        {"a texture", [](Scene& s) { s.texture = reinterpret_cast<ImTextureID>(7); }},
        {"a render-state callback", [](Scene& s) { s.callback = true; }},
        {"one draw list fewer", [](Scene& s) { s.second_window = false; }},
        {"the last vertices gone", [](Scene& s) { s.last_rect = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        ImGuiHarness ui([&scene] { scene.draw(); });
        RepaintCheck check;
        auto paints = [&] {
            ui.frame();
            return check.needs_paint(*ImGui::GetDrawData());
        };
        ui.frames(2);  // windows settle their size and position
        EXPECT_TRUE(paints()) << "the first frame";
        EXPECT_FALSE(paints());
        const Scene base = scene;
        c.change(scene);
        EXPECT_TRUE(paints());
        EXPECT_FALSE(paints());
        scene = base;
        EXPECT_TRUE(paints()) << "and back";
        check.forget();
        EXPECT_TRUE(paints()) << "after forget()";
        EXPECT_FALSE(paints());
    }
}

// The window as the program draws it: nothing new, nothing painted; a meter
// that moves, a frame painted.
TEST(RepaintCheck, AnIdleConsoleIsPaintedOnce) {
    test::TestApp t;
    KestrovaApp& app = t.app;
    app.show_dynamics = true;
    // A full level graph: with no reading, each frame adds a floor entry.
    app.level_history.assign(kLevelHistoryLength, kMeterFloorDb);
    ImGuiHarness ui([&app] { app.update(); }, ImVec2(960.0f, 720.0f), false);
    RepaintCheck check;
    auto paints = [&] {
        ui.frame();
        return check.needs_paint(*ImGui::GetDrawData());
    };
    ui.frames(10);  // the Dynamics window takes a few frames to fit its contents
    EXPECT_TRUE(paints());
    EXPECT_FALSE(paints());
    EXPECT_FALSE(paints());
    app.meter_out_left_db = -3.0f;
    EXPECT_TRUE(paints());
}

}  // namespace
}  // namespace kestrova
