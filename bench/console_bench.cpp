// Cost of drawing the window contents once, headless (no renderer): the
// interface redraws them every frame, so this bounds the per-frame CPU time
// spent in the panels, meters, knobs and graph.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cmath>

#include "app/kestrova_app.h"
#include "support/headless_imgui.h"
#include "ui/bottom_panel.h"
#include "ui/central_area.h"
#include "ui/dynamics_window.h"
#include "ui/widgets.h"

namespace kestrova {
namespace {

using Headless = test::HeadlessImGui;

template <class Draw>
void run_frame(Draw&& draw) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImVec2(960.0f, 720.0f));
    ImGui::Begin("bench", nullptr, ImGuiWindowFlags_NoDecoration);
    draw();
    ImGui::End();
    ImGui::Render();
}

void BM_Meters(benchmark::State& state) {
    Headless ui;
    float level = -20.0f;
    for (auto _ : state) {
        run_frame([&] {
            draw_vu_meter("L", level);
            draw_vu_meter("R", level);
            draw_vertical_vu_meter("IN", level, level);
            draw_vertical_vu_meter("OUT", level, level);
        });
        level = level > 0.0f ? -60.0f : level + 0.5f;
    }
}
BENCHMARK(BM_Meters);

void BM_WholeWindowContents(benchmark::State& state) {
    Headless ui;
    AppEnvironment env;  // no settings file, no audio thread
    KestrovaApp app(env);
    app.limiter.enabled = true;
    for (size_t i = 0; i < kLevelHistoryLength; ++i)
        app.level_history.push_back(-30.0f + 20.0f * std::sin(0.1f * i));
    const ImVec4 accent = straight_vec4(palette::accent);
    for (auto _ : state) {
        run_frame([&] {
            draw_dynamics_window_contents(app, accent);
            draw_bottom_panel_contents(app, accent);
            draw_central_area_contents(app, accent);
        });
    }
}
BENCHMARK(BM_WholeWindowContents);

}  // namespace
}  // namespace kestrova
