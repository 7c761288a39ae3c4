#include "ui/station_window.h"

#include <imgui_stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "app/kestrova_app.h"
#include "ui/bottom_panel.h"
#include "ui/fonts.h"
#include "ui/frames.h"
#include "ui/theme.h"

namespace kestrova {
namespace {

constexpr const char* kStationTitle = "📡 Emisora y Automatización";
constexpr const char* kStationId = "###station";
constexpr float kFieldWidth = 250.0f;

void section(const char* title, const ImVec4& accent) {
    ImGui::Dummy(ImVec2(0.0f, 6.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, accent);
    ImGui::TextUnformatted(title);
    ImGui::PopStyleColor();
    ImGui::Separator();
}

bool begin_fields(const char* id) {
    return ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit);
}

void text_field(const char* caption_text, const char* id, std::string& value) {
    field_caption(caption_text);
    ImGui::SetNextItemWidth(kFieldWidth);
    ImGui::InputText(id, &value);
}

template <class Int>
void int_field(const char* caption_text, const char* id, Int& value, int lo, int hi) {
    field_caption(caption_text);
    int v = static_cast<int>(value);
    ImGui::SetNextItemWidth(110.0f);
    if (ImGui::InputInt(id, &v)) value = static_cast<Int>(std::clamp(v, lo, hi));
}

// The command's edit text lives in the state while the window is open, so a
// line being typed (or a blank one) survives from frame to frame.
void command_field(const char* caption_text, const char* id, std::vector<std::string>& argv,
                   std::optional<std::string>& edit) {
    field_caption(caption_text);
    if (!edit) edit = command_lines(argv);
    if (ImGui::InputTextMultiline(id, &*edit, ImVec2(kFieldWidth, 44.0f))) {
        argv = command_from_lines(*edit);
    }
}

// The window's redraw: every refresh, or a cap for machines without a GPU.
void display_rate_field(uint32_t& fps) {
    constexpr uint32_t kChoices[] = {0, 30, 15};
    auto label = [](uint32_t choice) {
        return choice == 0 ? std::string("Continuo") : std::to_string(choice) + " por segundo";
    };
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Cuadros de pantalla");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(130.0f);
    if (ImGui::BeginCombo("##display_fps", label(fps).c_str())) {
        for (uint32_t choice : kChoices) {
            if (ImGui::Selectable(label(choice).c_str(), fps == choice)) fps = choice;
        }
        ImGui::EndCombo();
    }
}

constexpr const char* kOutputsTitle = "Salidas y grabación";
constexpr const char* kOutputsId = "###outputs";

const char* protocol_label(ServerProtocol protocol) {
    switch (protocol) {
        case ServerProtocol::icecast_put:
            return "Icecast (PUT)";
        case ServerProtocol::shoutcast_v1:
            return "Shoutcast v1";
        case ServerProtocol::icecast_source:
            break;
    }
    return "Icecast (SOURCE)";
}

void protocol_field(const char* id, ServerProtocol& protocol) {
    field_caption("Protocolo");
    ImGui::SetNextItemWidth(kFieldWidth);
    if (ImGui::BeginCombo(id, protocol_label(protocol))) {
        for (ServerProtocol choice : {ServerProtocol::icecast_source, ServerProtocol::icecast_put,
                                      ServerProtocol::shoutcast_v1}) {
            if (ImGui::Selectable(protocol_label(choice), protocol == choice)) protocol = choice;
        }
        ImGui::EndCombo();
    }
}

// TLS for an Icecast server: on or off, and a certificate file to trust
// (empty: the system's trust store).
void tls_fields(const char* id, ServerLink& link) {
    field_caption("TLS");
    ImGui::PushID(id);
    ImGui::Checkbox("Cifrado##tls", &link.tls);
    ImGui::PopID();
    text_field("Certificado (vacío: sistema)", (std::string("##cert") + id).c_str(),
               link.tls_certificate_file);
}

// One further server's settings; true when the operator removes it.
bool extra_server_fields(ExtraServer& server) {
    bool removed = false;
    ImGui::Checkbox("Activo##enabled", &server.enabled);
    ImGui::SameLine();
    removed = ImGui::SmallButton("Quitar##remove");
    if (begin_fields("server")) {
        text_field("Servidor", "##host", server.host);
        int_field("Puerto", "##port", server.port, 1, 65535);
        text_field("Punto de montaje", "##mount", server.mount);
        text_field("Usuario", "##user", server.username);
        field_caption("Contraseña");
        ImGui::SetNextItemWidth(kFieldWidth);
        ImGui::InputText("##password", &server.password, ImGuiInputTextFlags_Password);
        protocol_field("##protocol", server.link.protocol);
        tls_fields("server", server.link);
        ImGui::EndTable();
    }
    return removed;
}

const char* output_state_text(OutputReport::State state) {
    switch (state) {
        case OutputReport::State::on_air:
            return "Al aire";
        case OutputReport::State::failed:
            return "Falla";
        case OutputReport::State::connecting:
            break;
    }
    return "Conectando";
}

void output_reports_table(const OutputReports& outputs, const ImVec4& accent) {
    if (!ImGui::BeginTable("reports", 5, ImGuiTableFlags_SizingFixedFit)) return;
    for (const char* heading : {"Salida", "Estado", "Tiempo", "Enviado", "Motivo"}) {
        ImGui::TableSetupColumn(heading);
    }
    ImGui::TableHeadersRow();
    const auto now = MonotonicClock::now();
    for (const OutputReport& output : outputs) {
        const bool on_air = output.state == OutputReport::State::on_air;
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(output.name.c_str());
        ImGui::TableNextColumn();
        ImGui::PushStyleColor(ImGuiCol_Text, on_air ? accent : straight_vec4(palette::red));
        ImGui::TextUnformatted(output_state_text(output.state));
        ImGui::PopStyleColor();
        ImGui::TableNextColumn();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - output.since);
        ImGui::TextUnformatted(on_air ? format_on_air_time(static_cast<uint64_t>(std::max<int64_t>(
                                                               seconds.count(), 0)))
                                            .c_str()
                                      : "--:--:--");
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(byte_count_text(output.bytes_sent).c_str());
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(output.reason.c_str());
    }
    ImGui::EndTable();
}

}  // namespace

std::string byte_count_text(uint64_t bytes) {
    char text[32];
    if (bytes >= 1000 * 1000) {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    } else if (bytes >= 1000) {
        std::snprintf(text, sizeof text, "%llu kB", static_cast<unsigned long long>(bytes / 1000));
    } else {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    }
    return text;
}

void draw_outputs_window(KestrovaApp& app, const ImVec4& accent) {
    if (!app.show_outputs || !app.show_station) return;
    bool open = true;
    const std::string title = ui_text(kOutputsTitle) + kOutputsId;
    draw_console_window(title.c_str(), ImVec2(420.0f, 15.0f), ImVec2(0.0f, 0.0f), &open,
                        [&] { draw_outputs_window_contents(app, accent); });
    if (!open) app.show_outputs = false;
}

void draw_outputs_window_contents(KestrovaApp& app, const ImVec4& accent) {
    StationConfig& s = app.station;
    FontScope font(FontFamily::Default, 13.0f);

    section("Servidor 1 (el de la ventana principal)", accent);
    if (begin_fields("main")) {
        protocol_field("##main_protocol", s.main_link.protocol);
        tls_fields("main", s.main_link);
        ImGui::EndTable();
    }

    section("Servidores adicionales", accent);
    if (ImGui::BeginTabBar("servers")) {
        for (size_t i = 0; i < s.extra_servers.size(); ++i) {
            const std::string tab =
                "Servidor " + std::to_string(i + 2) + "##tab" + std::to_string(i);
            if (!ImGui::BeginTabItem(tab.c_str())) continue;
            ImGui::PushID(static_cast<int>(i));
            const bool removed = extra_server_fields(s.extra_servers[i]);
            ImGui::PopID();
            ImGui::EndTabItem();
            if (removed) {
                s.extra_servers.erase(s.extra_servers.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        if (s.extra_servers.size() < kExtraServersMax &&
            ImGui::TabItemButton("+##add_server", ImGuiTabItemFlags_Trailing)) {
            s.extra_servers.emplace_back();
        }
        ImGui::EndTabBar();
    }

    section("Grabación", accent);
    ImGui::Checkbox("Grabar lo que sale al aire##recording", &s.recording.enabled);
    if (begin_fields("recording")) {
        text_field("Carpeta", "##folder", s.recording.folder);
        ImGui::EndTable();
    }
    ImGui::PushStyleColor(ImGuiCol_Text, straight_vec4(palette::text));
    ImGui::TextUnformatted(
        "Un archivo por hora y por START. Los cambios valen desde el próximo START.");
    ImGui::PopStyleColor();

    if (app.is_streaming && !app.outputs.empty()) {
        section("Estado", accent);
        output_reports_table(app.outputs, accent);
    }
}

std::string command_lines(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv) {
        if (!text.empty()) text += '\n';
        text += arg;
    }
    return text;
}

std::vector<std::string> command_from_lines(std::string_view text) {
    std::vector<std::string> argv;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) argv.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return argv;
}

void draw_station_window(KestrovaApp& app, const ImVec4& accent) {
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
    if (ImGui::SmallButton("Salidas y grabación...##outputs")) app.show_outputs = !app.show_outputs;

    section("Aire muerto", accent);
    ImGui::Checkbox("Alarma de aire muerto##dead_air", &s.dead_air_enabled);
    if (begin_fields("dead_air")) {
        int_field("Umbral (dBFS)", "##threshold", s.dead_air_threshold_db, kDeadAirThresholdMinDb,
                  kDeadAirThresholdMaxDb);
        int_field("Duración (s)", "##seconds", s.dead_air_seconds, 1,
                  static_cast<int>(kDeadAirSecondsMax));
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
        ImGui::InputText("##token", &masked,
                         ImGuiInputTextFlags_Password | ImGuiInputTextFlags_ReadOnly);
        ImGui::SameLine();
        if (ImGui::SmallButton("Copiar##copy_token"))
            ImGui::SetClipboardText(s.control_token.c_str());
        ImGui::SameLine();
        if (ImGui::SmallButton("Nuevo##new_token")) s.control_token = make_control_token();
        ImGui::EndTable();
    }
    if (!app.control.text.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text,
                              app.control.server ? accent : straight_vec4(palette::red));
        ImGui::TextUnformatted(app.control.text.c_str());
        ImGui::PopStyleColor();
    }
}

}  // namespace kestrova
