/*
 * Draws the station window, whose widgets edit the app's station settings in place. The dead-air
 * commands are the exception: each is stored as an argument list but edited as text, so the text
 * is kept in the app's station edits between frames and parsed back on every change. Closing the
 * window drops those texts, and reopening it builds them anew from the settings. The outputs
 * window is only switched on and off from here, through a flag in the app.
 */
#include "ui/station_window.h"

#include <imgui_stdlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/kestrova_app.h"
#include "ui/fields.h"
#include "ui/fonts.h"
#include "ui/frames.h"
#include "ui/theme.h"

namespace kestrova {
namespace {

constexpr const char* kStationTitle = "📡 Emisora y Automatización";
// The "###" part alone sets the window's identity in ImGui, so it must stay the same even if the
// title changes.
constexpr const char* kStationId = "###station";

// The command's edit text lives in the state while the window is open, so a
// line being typed (or a blank one) survives from frame to frame.
void command_field(const char* caption_text, const char* id, std::vector<std::string>& argv,
                   std::optional<std::string>& edit) {
    field_caption(caption_text);
    // Only the first frame after opening fills the text. Rebuilding it from argv each time would
    // swallow a newline just typed, because argv holds no blank lines.
    if (!edit) edit = command_lines(argv);
    if (ImGui::InputTextMultiline(id, &*edit, ImVec2(kFieldWidth, 44.0f))) {
        // The settings follow every change at once; there is no separate confirm step. The edit
        // text is left as typed.
        argv = command_from_lines(*edit);
    }
}

// The window's redraw: every refresh, or a cap for machines without a GPU.
void display_rate_field(uint32_t& fps) {
    // 0 stands for no cap and is labelled "Continuo".
    constexpr uint32_t kChoices[] = {0, 30, 15};
    auto label = [](uint32_t choice) {
        return choice == 0 ? std::string("Continuo") : std::to_string(choice) + " por segundo";
    };
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Cuadros de pantalla");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(130.0f);
    // The label is a temporary string that lasts until the call returns. A rate outside the
    // choices is still shown as the current value, but no entry is marked.
    if (ImGui::BeginCombo("##display_fps", label(fps).c_str())) {
        for (uint32_t choice : kChoices) {
            if (ImGui::Selectable(label(choice).c_str(), fps == choice)) fps = choice;
        }
        ImGui::EndCombo();
    }
}

}  // namespace

std::string command_lines(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv) {
        // The separator goes before each argument but the first, so the text does not end in a
        // newline.
        if (!text.empty()) text += '\n';
        text += arg;
    }
    return text;
}

// Cuts the text at each newline and keeps the lines that are not empty: "play\r\n\nnews.ogg" gives
// "play" and "news.ogg". Spaces are kept, so a line of blanks counts as an argument, and empty
// text gives an empty list.
std::vector<std::string> command_from_lines(std::string_view text) {
    std::vector<std::string> argv;
    while (!text.empty()) {
        size_t end = text.find('\n');
        // On the last line `end` is npos, and substr then takes all that remains.
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) argv.emplace_back(line);
        // This must come before the removal below: npos + 1 wraps to 0, so nothing would be
        // removed and the loop would never end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return argv;
}

void draw_station_window(KestrovaApp& app, const ImVec4& accent) {
    // The reset runs in every frame the window is hidden, so it does not matter what cleared the
    // flag.
    if (!app.show_station) {
        // Edits start again from the settings the next time it opens.
        app.station_edits.raise_command.reset();
        app.station_edits.clear_command.reset();
        return;
    }
    bool open = true;
    const std::string title = ui_text(kStationTitle) + kStationId;
    draw_console_window(title.c_str(), ImVec2(15.0f, 15.0f), ImVec2(0.0f, 0.0f), &open,
                        [&] { draw_station_window_contents(app, accent); });
    // The flag is cleared only after the contents are drawn; the edit texts are then dropped by
    // the next call, through the branch above.
    if (!open) app.show_station = false;
}

void draw_station_window_contents(KestrovaApp& app, const ImVec4& accent) {
    StationConfig& s = app.station;
    StationEdits& edits = app.station_edits;
    FontScope font(FontFamily::Default, 13.0f);

    section("Información de la emisora", accent);
    if (begin_fields("info")) {
        text_field("Nombre", "##name", s.name);
        text_field("Descripción", "##description", s.description);
        text_field("Género", "##genre", s.genre);
        text_field("Web", "##url", s.url);
        field_caption("");
        ImGui::Checkbox("Pública (en directorios)##public", &s.is_public);
        ImGui::EndTable();
    }

    section("Stream y pantalla", accent);
    ImGui::Checkbox("Títulos dentro del stream Ogg (Opus)##chain", &s.titles_in_ogg_stream);
    ImGui::Checkbox("Páginas Ogg de un segundo (Opus, más latencia)##long_pages",
                    &s.opus_one_second_pages);
    display_rate_field(s.display_fps);
    // Only flips the flag. draw_outputs_window reads it and draws the window on its own.
    if (ImGui::SmallButton("Salidas y grabación...##outputs")) app.show_outputs = !app.show_outputs;

    section("Aire muerto", accent);
    ImGui::Checkbox("Alarma de aire muerto##dead_air", &s.dead_air_enabled);
    if (begin_fields("dead_air")) {
        int_field("Umbral (dBFS)", "##threshold", s.dead_air_threshold_db, kDeadAirThresholdMinDb,
                  kDeadAirThresholdMaxDb);
        int_field("Duración (s)", "##seconds", s.dead_air_seconds, 1,
                  static_cast<int>(kDeadAirSecondsMax));
        // Recovery may be 0 seconds, while the duration above starts at 1.
        int_field("Recuperación (s)", "##recovery", s.dead_air_recovery_seconds, 0,
                  static_cast<int>(kDeadAirSecondsMax));
        command_field("Al activarse", "##raise", s.dead_air_raise_command, edits.raise_command);
        command_field("Al terminar", "##clear", s.dead_air_clear_command, edits.clear_command);
        ImGui::EndTable();
    }
    ImGui::PushStyleColor(ImGuiCol_Text, straight_vec4(palette::text));
    ImGui::TextUnformatted("Programa y argumentos, uno por línea (sin shell).");
    ImGui::PopStyleColor();

    section("Automatización", accent);
    ImGui::Checkbox("Salir al aire al iniciar##auto_start", &s.auto_start);
    ImGui::Checkbox("Control HTTP local (127.0.0.1)##control", &s.control_enabled);
    if (begin_fields("control")) {
        int_field("Puerto", "##port", s.control_port, 1, 65535);
        field_caption("Token");
        // Shown masked; copied whole for the operator's scripts.
        std::string masked = s.control_token;
        ImGui::SetNextItemWidth(150.0f);
        // The widget works on a copy and is read-only, so nothing typed here can reach the stored
        // token.
        ImGui::InputText("##token", &masked,
                         ImGuiInputTextFlags_Password | ImGuiInputTextFlags_ReadOnly);
        ImGui::SameLine();
        if (ImGui::SmallButton("Copiar##copy_token"))
            ImGui::SetClipboardText(s.control_token.c_str());
        ImGui::SameLine();
        // The new token replaces the stored one at once, and scripts that hold a copied token need
        // the new one.
        if (ImGui::SmallButton("Nuevo##new_token")) s.control_token = make_control_token();
        ImGui::EndTable();
    }
    // The status line is left out while there is no text. Its colour tells whether a control
    // server exists: accent if so, red if not.
    if (!app.control.text.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text,
                              app.control.server ? accent : straight_vec4(palette::red));
        ImGui::TextUnformatted(app.control.text.c_str());
        ImGui::PopStyleColor();
    }
}

}  // namespace kestrova
