// One whole interface frame, headless: drain the channels, lay out every
// container with the Dynamics Processor window open and all meters lit, and
// build the draw lists.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include "app/kestrova_app.h"
#include "support/headless_imgui.h"
#include "ui/fonts.h"
#include "ui/theme.h"

namespace kestrova {
namespace {

void BM_UpdateFrameDynamicsOpenMetersLit(benchmark::State& state) {
    test::HeadlessImGui context(ImVec2(960.0f, 720.0f), false);
    ImGuiIO& io = ImGui::GetIO();
    if (register_fonts(*io.Fonts)) io.FontDefault = get_font(FontFamily::Default, 13.0f);
    test::HeadlessImGui::build_font_atlas();
    apply_theme(ImGui::GetStyle());

    AppEnvironment env;
    env.load_settings = [] { return std::optional<AppConfig>(); };
    env.save_settings = [](const AppConfig&) {};
    std::optional<AudioControlEnds> audio;
    env.start_audio_control = [&audio](AudioControlEnds ends) { audio.emplace(std::move(ends)); };
    {
        KestrovaApp app(std::move(env));
        app.show_dynamics = true;
        app.limiter.enabled = true;
        const AudioLevels loud{-0.5f, -0.5f, -0.5f, -0.5f, -0.5f, false};
        for (size_t i = 0; i < kLevelHistoryLength; ++i) app.level_history.push_back(-6.0f);
        app.meter_in_left_db = app.meter_in_right_db = 0.0f;
        app.meter_out_left_db = app.meter_out_right_db = 0.0f;
        for (auto _ : state) {
            (void)audio->levels_tx.try_send(AudioLevels(loud));
            ImGui::NewFrame();
            app.update();
            ImGui::Render();
            benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
        }
        state.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
    }
}
BENCHMARK(BM_UpdateFrameDynamicsOpenMetersLit)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace kestrova
