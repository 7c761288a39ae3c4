// Entry point: opens the window and builds the application state in it.
#include <imgui.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/kestrova_app.h"
#include "platform/thread_name.h"
#include "ui/embedded_assets.h"
#include "ui/file_dialog.h"
#include "ui/fonts.h"
#include "ui/images.h"
#include "ui/theme.h"
#include "ui/window/native_file_dialog.h"
#include "ui/window/shell.h"

namespace kestrova {

// Runs once on the interface thread with the window's context current:
// images, fonts and visuals, then the application state.
std::unique_ptr<KestrovaApp> create_app() {
    if (auto logo = decode_png(embedded_asset(Asset::LogoPng))) {
        upload_image(kLogoSourceName, *logo);
    }
    ImGuiIO& io = ImGui::GetIO();
    if (register_fonts(*io.Fonts)) io.FontDefault = get_font(FontFamily::Default, 13.0f);
    apply_theme(ImGui::GetStyle());
    set_file_open_dialog(native_file_open_dialog);
    return std::make_unique<KestrovaApp>();
}

}  // namespace kestrova

int main() {
    // The window, the frame update and the state object live on this thread.
    kestrova::set_current_thread_name("kestrova-ui");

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
        error = kestrova::run_window(settings, kestrova::create_app);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        std::fprintf(stderr, "Error: %s\n", error->c_str());
        return 1;
    }
    return 0;
}
