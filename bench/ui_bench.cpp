// One whole interface frame, headless: drain the channels, lay out every
// container with the Dynamics Processor window open and all meters lit, and
// build the draw lists; and a frame that ends with a settings save.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "app/kestrova_app.h"
#include "config/secret_store.h"
#include "config/settings_writer.h"
#include "support/headless_imgui.h"
#include "ui/fonts.h"
#include "ui/theme.h"

namespace kestrova {
namespace {

// The program's fonts and theme in the current headless context.
void set_up_console_look() {
    ImGuiIO& io = ImGui::GetIO();
    if (register_fonts(*io.Fonts)) io.FontDefault = get_font(FontFamily::Default, 13.0f);
    test::HeadlessImGui::build_font_atlas();
    apply_theme(ImGui::GetStyle());
}

void BM_UpdateFrameDynamicsOpenMetersLit(benchmark::State& state) {
    test::HeadlessImGui context(ImVec2(960.0f, 720.0f), false);
    set_up_console_look();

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

// One frame that ends with a save (here a detection result names another
// device, so the interface needs no mouse). Arg 0 writes the file on the
// interface thread (atomic replace with an fsync); arg 1 hands it to the
// settings writer, as the program does.
void BM_UpdateFrameWithSavePending(benchmark::State& state) {
    const bool writer_thread = state.range(0) == 1;
    test::HeadlessImGui context(ImVec2(960.0f, 720.0f), false);
    set_up_console_look();
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrova-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::filesystem::path dir = pattern;
    {
        auto file = std::make_shared<SettingsFile>(dir / "settings.json",
                                                   make_key_file_secret_store(dir / "secret.key"));
        AppEnvironment env;
        env.load_settings = [] { return std::optional<AppConfig>(); };
        if (writer_thread) {
            auto writer =
                std::make_shared<SettingsWriter>([file](const AppConfig& c) { file->save(c); });
            env.save_settings = [writer](const AppConfig& c) { writer->submit(c); };
        } else {
            env.save_settings = [file](const AppConfig& c) { file->save(c); };
        }
        std::optional<AudioControlEnds> audio;
        env.start_audio_control = [&audio](AudioControlEnds ends) {
            audio.emplace(std::move(ends));
        };
        KestrovaApp app(std::move(env));
        NativeLimiter drained;
        uint64_t n = 0;
        for (auto _ : state) {
            const std::string device = (++n % 2 == 0) ? "Mic A" : "Mic B";
            (void)audio->init_tx.try_send(AsyncInitResult{{}, device, "Entrada Activa", 48000, 2});
            ImGui::NewFrame();
            app.update();
            ImGui::Render();
            while (audio->limiter_rx.try_receive(drained) == ReceiveStatus::ok) {
            }
        }
    }  // the writer writes what is pending before the state is gone
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UpdateFrameWithSavePending)
    ->ArgName("writer_thread")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace kestrova
