// Entry point: opens the window and builds the application state in it.
#include <imgui.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/command_line.h"
#include "app/kestrova_app.h"
#include "platform/arguments.h"
#include "platform/thread_name.h"
#include "shell/native_file_dialog.h"
#include "shell/window.h"
#include "ui/central_area.h"
#include "ui/embedded_assets.h"
#include "ui/file_dialog.h"
#include "ui/fonts.h"
#include "ui/images.h"
#include "ui/theme.h"

namespace kestrova {

// Runs once on the interface thread with the window's context current:
// images, fonts and visuals, then the application state.
std::unique_ptr<KestrovaApp> create_app(const CommandLine& options) {
    if (auto logo = decode_png(embedded_asset(Asset::LogoPng))) {
        upload_image(kLogoSourceName, *logo);
    }
    ImGuiIO& io = ImGui::GetIO();
    if (register_fonts(*io.Fonts)) io.FontDefault = get_font(FontFamily::Default, 13.0f);
    apply_theme(ImGui::GetStyle());
    set_file_open_dialog(native_file_open_dialog());
    AppEnvironment environment = default_environment(options.config_dir);
    environment.start_when_ready = options.start;
    return std::make_unique<KestrovaApp>(std::move(environment));
}

}  // namespace kestrova

int main(int argc, char** argv) {
    // The window, the frame update and the state object live on this thread.
    kestrova::set_current_thread_name("kestrova-ui");

    const std::vector<std::string> args = kestrova::program_arguments(argc, argv);
    const std::string program = args.empty() ? "kestrova-encoder" : args.front();
    auto parsed = kestrova::parse_command_line(
        std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
    if (auto* wrong = std::get_if<kestrova::CommandLineError>(&parsed)) {
        std::fprintf(stderr, "%s\n%s", wrong->text.c_str(), kestrova::usage_text(program).c_str());
        return 2;
    }
    const kestrova::CommandLine options = std::get<kestrova::CommandLine>(parsed);
    if (options.help) {
        std::fputs(kestrova::usage_text(program).c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(kestrova::version_text().c_str(), stdout);
        return 0;
    }

    kestrova::WindowSettings settings;
    settings.title = "Professional Audio Encoder";
    settings.width = 960;
    settings.height = 720;
    settings.resizable = false;
    if (auto icon = kestrova::decode_png(kestrova::embedded_asset(kestrova::Asset::IconPng))) {
        settings.icon = std::move(*icon);
    }

    std::optional<std::string> error;
    try {
        error = kestrova::run_window(std::move(settings),
                                     [&options] { return kestrova::create_app(options); });
    } catch (const std::exception& e) {
        error = e.what();
    }
    // A file dialog still open is closed; the program does not wait for it long.
    kestrova::set_file_open_dialog({});
    if (error) {
        std::fprintf(stderr, "Error: %s\n", error->c_str());
        return 1;
    }
    return 0;
}
