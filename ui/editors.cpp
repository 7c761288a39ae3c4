/*
 * Draws the server and encoder forms as two-column grids whose controls write directly into the
 * app's settings. Each editor opens its grid with begin_grid and leaves at once if that fails;
 * otherwise it must reach end_grid, which closes the table and restores the padding. Controls run
 * from top to bottom within a frame, so a choice made in an early row already decides which later
 * rows appear.
 */
#include "ui/editors.h"

#include <imgui_stdlib.h>

#include <algorithm>
#include <string>

#include "app/kestrova_app.h"
#include "ui/fonts.h"
#include "ui/frames.h"
#include "ui/theme.h"

namespace kestrova {

// Every result is a view of a string literal, so its data() ends in a null character. The combo
// box and list calls below rely on that, and a view of part of a string would break them.
std::string_view codec_label(AudioCodec codec) {
    switch (codec) {
        case AudioCodec::Mp3:
            return "MP3";
        case AudioCodec::Aac:
            return "AAC (FDK)";
        case AudioCodec::Ac3:
            return "AC-3 (Dolby Digital)";
        case AudioCodec::Ac3Plus:
            return "E-AC-3 (Dolby+)";
        case AudioCodec::Opus:
            return "Opus (Ultra Low Latency)";
    }
    // Reached only by a value outside the enumerators.
    return "";
}

namespace {

// A two-column caption/control grid with the given spacing between cells.
bool begin_grid(const char* id, ImVec2 spacing) {
    // Cell padding applies on both sides of a cell, so half the spacing on each gives the full
    // gap: a spacing of (4, 10) becomes a padding of (2, 5).
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(spacing.x * 0.5f, spacing.y * 0.5f));
    const bool open = ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit);
    // The caller skips end_grid when the table does not open, so the padding has to be popped
    // here.
    if (!open) ImGui::PopStyleVar();
    return open;
}

void end_grid() {
    ImGui::EndTable();
    ImGui::PopStyleVar();
}

void text_field(const char* caption_text, const char* id, std::string& value, float width,
                ImGuiInputTextFlags flags = 0) {
    field_caption(caption_text);
    ImGui::SetNextItemWidth(width);
    // The std::string overload edits the string in place and grows it as needed, so there is no
    // fixed length limit.
    ImGui::InputText(id, &value, flags);
}

// One of the two server-type buttons; returns true when clicked.
bool type_button(const char* label, bool selected, const ImVec4& accent) {
    // The pressed colour equals the resting fill, so a button brightens by 1.25 under the pointer
    // and drops back while held. The four colours pushed here must match the count popped at the
    // end.
    const PremultipliedRgba fill = selected ? palette::selected_type_fill : palette::button_off;
    const ImVec4 fill_v = straight_vec4(fill);
    const ImVec4 hover_v = straight_vec4(scale_premultiplied(fill, 1.25f));
    ImGui::PushStyleColor(ImGuiCol_Text, selected ? accent : straight_vec4(palette::text));
    ImGui::PushStyleColor(ImGuiCol_Button, fill_v);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, hover_v);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill_v);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    bool clicked = false;
    {
        FontScope font(FontFamily::Default, 11.0f);
        clicked = ImGui::Button(label);
    }
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(4);
    return clicked;
}

}  // namespace

void draw_server_editor(KestrovaApp& app, const ImVec4& accent) {
    if (!begin_grid("server_grid", ImVec2(4.0f, 10.0f))) return;
    ServerConfig& server = app.server;

    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    const bool icecast = server.server_type == ServerType::Icecast;
    // The part after ### alone forms the identifier, so the button remains the same item when its
    // dot changes. `icecast` is read once for both buttons, which keeps their dots consistent
    // during the frame of a click; they switch in the next one.
    if (type_button(icecast ? "● Icecast###icecast" : "○ Icecast###icecast", icecast, accent)) {
        server.server_type = ServerType::Icecast;
    }
    ImGui::SameLine(0.0f, 5.0f);
    if (type_button(icecast ? "○ Shoutcast###shoutcast" : "● Shoutcast###shoutcast", !icecast,
                    accent)) {
        server.server_type = ServerType::Shoutcast;
    }
    ImGui::TableNextColumn();

    text_field("IP/Host:", "##ip", server.ip, 120.0f);
    text_field("Puerto:", "##port", server.port, 50.0f);
    // Read after the buttons, so a click shows or hides the row at once.
    if (server.server_type == ServerType::Icecast) {
        text_field("Usuario:", "##username", server.username, 120.0f);
    }
    text_field("Punto Mont.:", "##mountpoint", server.mountpoint, 120.0f);
    text_field("Pass:", "##password", server.password, 120.0f, ImGuiInputTextFlags_Password);
    end_grid();
}

void draw_encoder_editor(KestrovaApp& app, const ImVec4& /*accent*/) {
    if (!begin_grid("encoder_grid", ImVec2(10.0f, 10.0f))) return;
    EncoderSettings& encoder = app.encoder;

    field_caption("Códec:");
    // The face is built before the list is handled, so a new choice shows on it from the next
    // frame.
    if (begin_face_combo("##codec_selector", codec_label(app.selected_codec).data(), 100.0f)) {
        for (AudioCodec codec : kCodecChoices) {
            const bool selected = codec == app.selected_codec;
            if (ImGui::Selectable(codec_label(codec).data(), selected)) app.selected_codec = codec;
            // Puts the initial focus on the current entry when the list opens.
            if (selected) ImGui::SetItemDefaultFocus();
        }
        ImGui::EndCombo();
    }

    field_caption("Bitrate:");
    // Made from the stored number rather than from the list, so a bitrate that is not among the
    // choices is still shown; no entry is then marked. The sample rate below works the same way.
    const std::string bitrate_face = std::to_string(encoder.bitrate) + " kbps";
    if (begin_face_combo("##bitrate_selector", bitrate_face.c_str(), 70.0f)) {
        for (unsigned kbps : kBitrateChoices) {
            const std::string entry = std::to_string(kbps) + " kbps";
            const bool selected = encoder.bitrate == kbps;
            if (ImGui::Selectable(entry.c_str(), selected)) encoder.bitrate = kbps;
            if (selected) ImGui::SetItemDefaultFocus();
        }
        ImGui::EndCombo();
    }

    field_caption("Hz:");
    const std::string rate_face = std::to_string(encoder.sample_rate);
    if (begin_face_combo("##samplerate_selector", rate_face.c_str(), 70.0f)) {
        for (unsigned rate : kSampleRateChoices) {
            const std::string entry = std::to_string(rate);
            const bool selected = encoder.sample_rate == rate;
            if (ImGui::Selectable(entry.c_str(), selected)) encoder.sample_rate = rate;
            if (selected) ImGui::SetItemDefaultFocus();
        }
        ImGui::EndCombo();
    }

    field_caption("Canales:");
    // Any count other than 1 or 2 leaves both buttons unmarked until one is pressed.
    if (ImGui::RadioButton("Mono", encoder.channels == 1)) encoder.channels = 1;
    ImGui::SameLine();
    if (ImGui::RadioButton("St.", encoder.channels == 2)) encoder.channels = 2;

    // Follows the codec as chosen above in this same frame.
    field_caption("Calidad:");
    // The group makes the controls of a codec one layout item, even when they take several lines.
    // AC-3 and E-AC-3 add nothing, but the group is still closed.
    ImGui::BeginGroup();
    switch (app.selected_codec) {
        case AudioCodec::Mp3: {
            ImGui::AlignTextToFramePadding();
            ImGui::Text("Alg: %u", static_cast<unsigned>(encoder.mp3_quality));
            ImGui::SameLine();
            const uint32_t lo = 0, hi = 9;
            ImGui::SetNextItemWidth(100.0f);
            // The empty format hides the number on the slider, as the text before it shows the
            // value. The data type must match the field's width, because the slider writes through
            // the pointer.
            ImGui::SliderScalar("##mp3_quality", ImGuiDataType_U32, &encoder.mp3_quality, &lo, &hi,
                                "");
            break;
        }
        case AudioCodec::Aac: {
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted("Cod:");
            ImGui::SameLine();
            if (begin_face_combo("##aac_coder", encoder.aac_coder.c_str(), 80.0f)) {
                for (const char* coder : {"twoloop", "fast"}) {
                    const bool selected = encoder.aac_coder == coder;
                    if (ImGui::Selectable(coder, selected)) encoder.aac_coder = coder;
                    if (selected) ImGui::SetItemDefaultFocus();
                }
                ImGui::EndCombo();
            }
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted("Cut:");
            ImGui::SameLine();
            const uint32_t lo = 10000, hi = 20000;
            // The slider works on a copy, so only rounded values reach the setting, and a stored
            // cutoff stays untouched until the slider is moved.
            uint32_t cutoff = encoder.aac_cutoff;
            ImGui::SetNextItemWidth(100.0f);
            if (ImGui::SliderScalar("##aac_cutoff", ImGuiDataType_U32, &cutoff, &lo, &hi, "%uHz")) {
                // Rounds to the nearest 100 Hz: 12349 becomes 12300 and 12350 becomes 12400. The
                // clamp matters for numbers typed into the slider, which may lie outside its
                // range: 25000 is stored as 20000.
                encoder.aac_cutoff = std::clamp((cutoff + 50) / 100 * 100, lo, hi);
            }
            break;
        }
        case AudioCodec::Opus:
            ImGui::Checkbox("VBR (Opus)", &encoder.opus_vbr);
            break;
        case AudioCodec::Ac3:
        case AudioCodec::Ac3Plus:
            break;
    }
    ImGui::EndGroup();
    end_grid();
}

}  // namespace kestrova
