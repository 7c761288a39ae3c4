/*
 * Draws the outputs window straight from the app's station settings and writes each edit back into
 * them in the same frame. Path pickers work across frames: a button sends a request tagged with a
 * purpose string, and a later frame collects the answer under that same string. Further servers
 * are a list edited through tabs, so their purposes and widget IDs come from the list index. While
 * streaming, a table at the end shows the reports of the outputs.
 */
#include "ui/outputs_window.h"

#include <imgui_stdlib.h>

#include <cstddef>
#include <string>
#include <utility>

#include "app/kestrova_app.h"
#include "ui/fields.h"
#include "ui/file_dialog.h"
#include "ui/fonts.h"
#include "ui/frames.h"
#include "ui/readouts.h"
#include "ui/theme.h"

namespace kestrova {
namespace {

constexpr const char* kOutputsTitle = "Salidas y grabación";
// ImGui takes a window's identity from "###" onwards, so the title in front of it can change
// without the window losing its position or state.
constexpr const char* kOutputsId = "###outputs";

// What the pickers ask the dialog for; each field takes back only its own answer.
constexpr const char* kRecordingFolderPurpose = "recording_folder";
constexpr const char* kMainCertificatePurpose = "certificate_main";

// Index 0 gives "certificate_0". The picker button and take_picked_paths must both build the
// string here, or an answer would not find its field.
std::string extra_certificate_purpose(size_t index) {
    return "certificate_" + std::to_string(index);
}

FileDialogRequest certificate_request(std::string purpose) {
    return FileDialogRequest{std::move(purpose), false, FileFilter{"PEM", {"pem", "crt"}}};
}

const char* protocol_label(ServerProtocol protocol) {
    switch (protocol) {
        case ServerProtocol::icecast_put:
            return "Icecast (PUT)";
        case ServerProtocol::shoutcast_v1:
            return "Shoutcast v1";
        case ServerProtocol::icecast_source:
            // icecast_source leaves the switch and shares the last return with any value outside
            // the enumerators, so the combo has a label in every case.
            break;
    }
    return "Icecast (SOURCE)";
}

void protocol_field(const char* id, ServerProtocol& protocol) {
    field_caption("Protocolo");
    ImGui::SetNextItemWidth(kFieldWidth);
    // EndCombo may be called only when BeginCombo returned true, that is, while the list is open.
    if (ImGui::BeginCombo(id, protocol_label(protocol))) {
        for (ServerProtocol choice : {ServerProtocol::icecast_source, ServerProtocol::icecast_put,
                                      ServerProtocol::shoutcast_v1}) {
            if (ImGui::Selectable(protocol_label(choice), protocol == choice)) protocol = choice;
        }
        ImGui::EndCombo();
    }
}

// TLS for an Icecast server: on or off, and a certificate file to trust
// (empty: the system's trust store), typed or picked.
void tls_fields(const char* id, ServerLink& link, std::string certificate_purpose) {
    field_caption("TLS");
    // The checkbox label is the same for every server, so the caller's id is pushed to give each
    // one its own ImGui ID.
    ImGui::PushID(id);
    ImGui::Checkbox("Cifrado##tls", &link.tls);
    ImGui::PopID();
    // The joined ID, "##certmain" for the main server, is a temporary that lives until the call
    // ends, which is as long as c_str() is needed.
    text_field("Certificado (vacío: sistema)", (std::string("##cert") + id).c_str(),
               link.tls_certificate_file);
    picker_button("###pick_cert", certificate_request(std::move(certificate_purpose)),
                  "Elegir el certificado (PEM)");
}

// One further server's settings; true when the operator removes it.
bool extra_server_fields(ExtraServer& server, size_t index) {
    // The click is only reported, not acted on: the rest of the fields are still drawn from this
    // server, and the caller erases it once its ImGui scopes are closed.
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
        // The password flag masks only what is drawn; server.password itself receives the typed
        // text.
        ImGui::InputText("##password", &server.password, ImGuiInputTextFlags_Password);
        protocol_field("##protocol", server.link.protocol);
        tls_fields("server", server.link, extra_certificate_purpose(index));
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

void output_reports_table(const OutputReports& outputs, const ImVec4& accent,
                          MonotonicClock::time_point now) {
    // The column count of 5 must match the headings below and the cells filled for each row.
    if (!ImGui::BeginTable("reports", 5, ImGuiTableFlags_SizingFixedFit)) return;
    for (const char* heading : {"Salida", "Estado", "Tiempo", "Enviado", "Motivo"}) {
        ImGui::TableSetupColumn(heading);
    }
    ImGui::TableHeadersRow();
    for (const OutputReport& output : outputs) {
        const bool on_air = output.state == OutputReport::State::on_air;
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(output.name.c_str());
        ImGui::TableNextColumn();
        // Red covers both a failed output and one still connecting; only the state text tells them
        // apart.
        ImGui::PushStyleColor(ImGuiCol_Text, on_air ? accent : straight_vec4(palette::red));
        ImGui::TextUnformatted(output_state_text(output.state));
        ImGui::PopStyleColor();
        ImGui::TableNextColumn();
        // Only an output on the air has a running time. The others show the placeholder, so their
        // `since` is not read.
        ImGui::TextUnformatted(on_air ? elapsed_time_text(output.since, now).c_str() : kNoTimeText);
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(byte_count_text(output.bytes_sent).c_str());
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(output.reason.c_str());
    }
    ImGui::EndTable();
}

// The pickers' answers, whichever field asked. One for a further server
// removed while its dialog was open goes nowhere.
void take_picked_paths(StationConfig& s) {
    if (!file_open_dialog_is_open()) return;  // most frames: nothing to look for
    take_picked_path(kRecordingFolderPurpose, s.recording.folder);
    take_picked_path(kMainCertificatePurpose, s.main_link.tls_certificate_file);
    // The loop runs over every possible slot, not just the servers present, so an answer for a
    // slot that is now empty is still asked for and lands in the throwaway string.
    for (size_t i = 0; i < kExtraServersMax; ++i) {
        std::string removed;
        take_picked_path(
            extra_certificate_purpose(i),
            i < s.extra_servers.size() ? s.extra_servers[i].link.tls_certificate_file : removed);
    }
}

}  // namespace

void draw_outputs_window(KestrovaApp& app, const ImVec4& accent) {
    // This has to come before the visibility test, because a dialog may be answered after the
    // window was hidden.
    take_picked_paths(app.station);
    // Hiding the station window hides this one too but leaves show_outputs set, so both come back
    // together.
    if (!app.show_outputs || !app.show_station) return;
    // ImGui's close control can only clear this flag, and the result is copied to the app after
    // the window is drawn.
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
        tls_fields("main", s.main_link, kMainCertificatePurpose);
        ImGui::EndTable();
    }

    section("Servidores adicionales", accent);
    if (ImGui::BeginTabBar("servers")) {
        for (size_t i = 0; i < s.extra_servers.size(); ++i) {
            // Numbering starts at 2 because the main server is number 1: index 0 becomes "Servidor
            // 2##tab0", of which ImGui shows the part before "##".
            const std::string tab =
                "Servidor " + std::to_string(i + 2) + "##tab" + std::to_string(i);
            // False for a tab that is not selected. EndTabItem must then be skipped, so only the
            // selected server's fields are drawn.
            if (!ImGui::BeginTabItem(tab.c_str())) continue;
            // The fields use fixed IDs such as "##host"; the index keeps one server's widget state
            // apart from another's.
            ImGui::PushID(static_cast<int>(i));
            const bool removed = extra_server_fields(s.extra_servers[i], i);
            ImGui::PopID();
            ImGui::EndTabItem();
            // Erasing waits until PopID and EndTabItem have closed the scopes. It shifts the later
            // servers down by one, so the loop stops here and the next frame draws the new order.
            if (removed) {
                s.extra_servers.erase(s.extra_servers.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        // The add button disappears once the list is full. It stands after the loop, so the new
        // server's tab first appears in the next frame.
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
        // Passes true where certificate_request passes false, and an empty filter, since a folder
        // is wanted here and not a PEM file.
        picker_button("###pick_folder", FileDialogRequest{kRecordingFolderPurpose, true, {}},
                      "Elegir la carpeta");
        ImGui::EndTable();
    }
    ImGui::PushStyleColor(ImGuiCol_Text, straight_vec4(palette::text));
    ImGui::TextUnformatted(
        "Un archivo por hora y por START. Los cambios valen desde el próximo START.");
    ImGui::PopStyleColor();

    // Reports left over from an earlier broadcast stay hidden once streaming stops.
    if (app.is_streaming && !app.outputs.empty()) {
        section("Estado", accent);
        output_reports_table(app.outputs, accent, app.frame_time);
    }
}

}  // namespace kestrova
