// The whole frame update in a headless ImGui context: where the window's
// areas sit, and the Dynamics window's close control.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>

#include "app/kestrova_app.h"
#include "support/headless_imgui.h"
#include "support/test_app.h"
#include "ui/fonts.h"

namespace kestrova {
namespace {

class AppFrameTest : public ::testing::Test {
  protected:
    test::HeadlessImGui context_;
    test::TestApp t_;

    KestrovaApp& make_app() { return t_.app; }
    void frame() {
        ImGui::NewFrame();
        t_.app.update();
        ImGui::Render();
    }
};

TEST_F(AppFrameTest, ContainersTileTheWindowAndTheDynamicsWindowSitsTopRight) {
    // The program's fonts and a texture id of their own: a font pushed in one
    // window and popped in another trips ImGui's texture check.
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    atlas.Clear();
    ASSERT_TRUE(register_fonts(atlas));
    atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(7)));
    KestrovaApp& app = make_app();
    frame();
    app.show_dynamics = true;
    frame();
    frame();
    ImGuiWindow* bottom = ImGui::FindWindowByName("##bottom_panel");
    ImGuiWindow* central = ImGui::FindWindowByName("##central_area");
    ImGuiWindow* dynamics = ImGui::FindWindowByID(ImHashStr("###dynamics_processor"));
    ASSERT_NE(bottom, nullptr);
    ASSERT_NE(central, nullptr);
    ASSERT_NE(dynamics, nullptr);
    EXPECT_FLOAT_EQ(bottom->Pos.y + bottom->Size.y, 720.0f);
    EXPECT_GE(bottom->Size.y, 80.0f);
    EXPECT_LE(bottom->Size.y, 120.0f);
    EXPECT_FLOAT_EQ(central->Pos.y, 0.0f);
    EXPECT_FLOAT_EQ(central->Size.y, bottom->Pos.y);
    EXPECT_FLOAT_EQ(dynamics->Pos.x + dynamics->Size.x, 960.0f - 15.0f);
    EXPECT_FLOAT_EQ(dynamics->Pos.y, 15.0f);
    // Drawn above both panels.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    EXPECT_EQ(g.Windows.back(), dynamics);

    // A click on the title bar's close control clears show_dynamics.
    ImGuiIO& io = ImGui::GetIO();
    const float button = ImGui::GetFontSize();
    io.MousePos = ImVec2(
        dynamics->Pos.x + dynamics->Size.x - ImGui::GetStyle().FramePadding.x - button * 0.5f,
        dynamics->Pos.y + dynamics->TitleBarHeight() * 0.5f);
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    EXPECT_FALSE(app.show_dynamics);
    frame();
    EXPECT_FALSE(dynamics->Active);
}

}  // namespace
}  // namespace kestrova
