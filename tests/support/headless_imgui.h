// A Dear ImGui context with no renderer and no window, for tests and
// benchmarks: frames run, widgets lay out and draw lists fill, nothing is
// shown. The context is the current one while the object lives.
#pragma once

#include <imgui.h>

namespace kestrova::test {

class HeadlessImGui {
  public:
    // With `build_fonts` the atlas gets ImGui's built-in font and is built at
    // once; without, the caller adds its fonts and calls build_font_atlas().
    explicit HeadlessImGui(ImVec2 display = ImVec2(960.0f, 720.0f), bool build_fonts = true)
        : ctx_(ImGui::CreateContext()) {
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = display;
        io.DeltaTime = 1.0f / 60.0f;
        if (build_fonts) {
            io.Fonts->AddFontDefault();
            build_font_atlas();
        }
    }
    ~HeadlessImGui() { ImGui::DestroyContext(ctx_); }
    HeadlessImGui(const HeadlessImGui&) = delete;
    HeadlessImGui& operator=(const HeadlessImGui&) = delete;

    // Bakes the atlas's fonts, as a renderer would before the first frame.
    static void build_font_atlas() {
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }

  private:
    ImGuiContext* ctx_;
};

}  // namespace kestrova::test
