// A headless ImGui context that runs whole frames of interface code and lets
// tests act like an operator: find a widget by its ID, move the mouse onto
// it and click or drag, over several frames, then read back what the frame
// rendered as text (through ImGui's text logging) and what it drew.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/kestrova_app.h"
#include "base/channel.h"
#include "support/headless_imgui.h"
#include "support/test_app.h"

namespace kestrova::test {

class ImGuiHarness {
  public:
    // With `own_window` false the drawing lays out its own windows (as the
    // frame update does); text is then captured only up to the first window
    // that ends, since ImGui stops logging there.
    explicit ImGuiHarness(std::function<void()> draw, ImVec2 display = ImVec2(960.0f, 1400.0f),
                          bool own_window = true)
        : context_(display), draw_(std::move(draw)), own_window_(own_window) {
        ImGuiIO& io = ImGui::GetIO();
        io.SetClipboardTextFn = [](void* user, const char* text) {
            static_cast<std::string*>(user)->append(text);
        };
        io.ClipboardUserData = &text_;
    }
    ImGuiHarness(const ImGuiHarness&) = delete;
    ImGuiHarness& operator=(const ImGuiHarness&) = delete;

    // One frame: a window filling the display with the test's drawing inside.
    void frame() {
        ImGui::NewFrame();
        if (own_window_) {
            ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("Console", nullptr,
                         ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoSavedSettings);
        }
        // Logging goes to the "clipboard" so every flush lands in text_:
        // ImGui also ends logging when a popup (a combo list) ends, and the
        // texts after it in that frame are not captured.
        text_.clear();
        ImGui::LogToClipboard(0);
        draw_();
        ImGui::LogFinish();
        if (own_window_) ImGui::End();
        ImGui::Render();
        ImGui::GetIO().MouseWheel = 0.0f;
    }

    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }

    // Every text ImGui rendered through its widgets in the last frame.
    const std::string& text() const { return text_; }
    bool shows(std::string_view s) const { return text_.find(s) != std::string::npos; }

    // The first window whose name contains `part` ("Console" itself, a child
    // such as "central_scroll", or a combo list "##Combo_00").
    ImGuiWindow* window(std::string_view part) const {
        for (ImGuiWindow* w : GImGui->Windows) {
            if (std::string_view(w->Name).find(part) != std::string_view::npos && w->Active)
                return w;
        }
        return nullptr;
    }

    // The screen rectangle of the item `id` in `w`, found by focusing it for
    // keyboard navigation for one frame (ImGui then records its rectangle).
    std::optional<ImRect> find(ImGuiWindow* w, ImGuiID id) {
        if (w == nullptr) return std::nullopt;
        ImGui::SetFocusID(id, w);
        // A pending "focus the first item" from the window's first frame
        // would override the request.
        GImGui->NavInitRequest = false;
        GImGui->NavInitResultId = 0;
        w->NavRectRel[0] = ImRect();
        frame();
        if (!GImGui->NavIdIsAlive || GImGui->NavId != id) return std::nullopt;
        ImRect r = w->NavRectRel[0];
        r.Translate(w->DC.CursorStartPos);  // ImGui keeps it relative to the content start
        return r;
    }

    void move_to(ImVec2 p) {
        ImGui::GetIO().MousePos = p;
        frame();
    }

    void click(ImVec2 p) {
        move_to(p);
        ImGui::GetIO().MouseDown[0] = true;
        frame();
        ImGui::GetIO().MouseDown[0] = false;
        frame();
    }

    // Finds the item and clicks its centre; fails the test when it is absent.
    bool click(ImGuiWindow* w, ImGuiID id) {
        const auto r = find(w, id);
        EXPECT_TRUE(r.has_value())
            << "no item with id " << id << " in " << (w ? w->Name : "(no window)");
        if (!r) return false;
        click(r->GetCenter());
        return true;
    }

    // Press at `from`, move by `delta` in `steps` frames, release.
    void drag(ImVec2 from, ImVec2 delta, int steps) {
        move_to(from);
        ImGuiIO& io = ImGui::GetIO();
        io.MouseDown[0] = true;
        frame();
        for (int i = 1; i <= steps; ++i) {
            const float f = static_cast<float>(i) / static_cast<float>(steps);
            io.MousePos = ImVec2(from.x + delta.x * f, from.y + delta.y * f);
            frame();
        }
        io.MouseDown[0] = false;
        frame();
    }

    void wheel(ImVec2 at, float lines) {
        move_to(at);
        ImGui::GetIO().MouseWheel = lines;
        frame();
    }

  private:
    HeadlessImGui context_;
    std::function<void()> draw_;
    bool own_window_ = true;
    std::string text_;
};

// ID of an item reached through a chain of pushed labels, starting from a
// window's own ID (ImGui hashes each label with the ID below it as seed).
inline ImGuiID id_path(ImGuiID seed, std::initializer_list<const char*> labels) {
    ImGuiID id = seed;
    for (const char* label : labels) id = ImHashStr(label, 0, id);
    return id;
}
inline ImGuiID id_of_int(ImGuiID seed, int n) {
    return ImHashData(&n, sizeof n, seed);
}

}  // namespace kestrova::test
