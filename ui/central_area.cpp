/*
 * Draws everything above the bottom panel: a header row, three foldable cards side by side and the
 * output meters, all inside one scrolling child. A frame first collects a finished file dialog's
 * answer, so the input card already shows the new file, and then draws from top to bottom. The
 * cards share one wrapper, which frames a body passed in as a function pointer. Widgets read and
 * change the app state directly, so a toggle made here is seen by whatever reads that state
 * afterwards. The window's height comes from the bottom panel's top edge.
 */
#include "ui/central_area.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "app/kestrova_app.h"
#include "app/transmission.h"
#include "platform/files.h"
#include "ui/editors.h"
#include "ui/file_dialog.h"
#include "ui/fonts.h"
#include "ui/frames.h"
#include "ui/images.h"
#include "ui/text_fit.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace kestrova {

namespace {

constexpr const char* kCentralAreaId = "##central_area";
// The caption of the header-row button that opens and closes the station window.
constexpr std::string_view kStationButton = "📡 EMISORA";
// What the metadata file's dialog is asked for.
constexpr const char* kMetadataPurpose = "metadata";

// Declared early because draw_header uses it. The default arguments live here and may not be
// repeated at the definition.
bool styled_button(const char* label, ImVec2 size, PremultipliedRgba text, PremultipliedRgba fill,
                   float rounding, float border = 0.0f, PremultipliedRgba border_colour = {});

void draw_header(KestrovaApp& app, const ImVec4& accent) {
    const char* title = "PROFESSIONAL AUDIO ENCODER";
    const char* subtitle = "BROADCAST SERIES | V0.1.0";
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float avail = ImGui::GetContentRegionAvail().x;

    // Measured before drawing, since centring needs it: both text lines plus the spacing ImGui
    // puts between two items.
    const float column_h = text_size(FontFamily::HelveticaBold, 22.0f, title).y +
                           ImGui::GetStyle().ItemSpacing.y +
                           text_size(FontFamily::Default, 10.0f, subtitle).y;
    ImVec2 logo_size(0.0f, 0.0f);
    const LoadedImage* logo = find_image(kLogoSourceName);
    if (logo && logo->width > 0 && logo->height > 0) {
        // The logo is shrunk to 180 points at most and is not enlarged; the height follows its
        // proportions, so 360 x 120 becomes 180 x 60. The check above also keeps a zero width out
        // of the division.
        logo_size.x = std::min(180.0f, static_cast<float>(logo->width));
        logo_size.y =
            logo_size.x * static_cast<float>(logo->height) / static_cast<float>(logo->width);
    }
    const float row_h = std::max(column_h, logo_size.y);

    ImGui::SetCursorScreenPos(ImVec2(p.x + 10.0f, p.y + (row_h - column_h) * 0.5f));
    ImGui::BeginGroup();
    {
        FontScope font(FontFamily::HelveticaBold, 22.0f);
        ImGui::PushStyleColor(ImGuiCol_Text, straight_vec4(palette::bright_text));
        ImGui::TextUnformatted(title);
        ImGui::PopStyleColor();
    }
    {
        FontScope font(FontFamily::Default, 10.0f);
        ImGui::PushStyleColor(ImGuiCol_Text,
                              straight_vec4(scale_premultiplied(premul_from(accent), 0.6f)));
        ImGui::TextUnformatted(subtitle);
        ImGui::PopStyleColor();
    }
    ImGui::EndGroup();

    // The station window's button, small, just left of the logo.
    {
        FontScope font(FontFamily::Default, 10.0f);
        const std::string label = ui_text(kStationButton) + "###station_button";
        // The `true` leaves out everything from ## on, so the ID part of the label does not widen
        // the button. The size has to be known here because the button is placed by its right end.
        const ImVec2 size(ImGui::CalcTextSize(label.c_str(), nullptr, true).x +
                              2.0f * ImGui::GetStyle().FramePadding.x,
                          ImGui::GetFrameHeight());
        // Counted back from the right edge: with a 180-point logo the button ends 205 points in.
        // Without a logo logo_size.x is 0, and it ends 25 points in.
        ImGui::SetCursorScreenPos(ImVec2(p.x + avail - 10.0f - logo_size.x - 15.0f - size.x,
                                         p.y + (row_h - size.y) * 0.5f));
        if (styled_button(label.c_str(), size, app.show_station ? palette::accent : palette::text,
                          palette::adv_fill, 4.0f)) {
            app.show_station = !app.show_station;
        }
    }

    if (logo_size.x > 0.0f) {
        const ImVec2 a(p.x + avail - 10.0f - logo_size.x, p.y + (row_h - logo_size.y) * 0.5f);
        dl->AddImageRounded(reinterpret_cast<ImTextureID>(logo->texture_id), a,
                            ImVec2(a.x + logo_size.x, a.y + logo_size.y), ImVec2(0, 0),
                            ImVec2(1, 1), to_straight(palette::white), 2.0f);
    }
    // Text, button and logo were placed by absolute position, so the cursor goes back and one
    // Dummy claims the row. Without it the next item would follow the last one drawn instead of
    // the row's bottom.
    ImGui::SetCursorScreenPos(p);
    ImGui::Dummy(ImVec2(avail, row_h));
}

// A framed button with its own colours; returns true when clicked.
bool styled_button(const char* label, ImVec2 size, PremultipliedRgba text, PremultipliedRgba fill,
                   float rounding, float border, PremultipliedRgba border_colour) {
    ImGui::PushStyleColor(ImGuiCol_Text, straight_vec4(text));
    ImGui::PushStyleColor(ImGuiCol_Button, straight_vec4(fill));
    // Scaling caps at 255, so a bright fill cannot wrap round to a dark one when hovered.
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, straight_vec4(scale_premultiplied(fill, 1.3f)));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, straight_vec4(fill));
    ImGui::PushStyleColor(ImGuiCol_Border, straight_vec4(border_colour));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, rounding);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, border);
    const bool clicked = ImGui::Button(label, size);
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(5);
    return clicked;
}

void draw_input_section(KestrovaApp& app, const ImVec4& accent_v) {
    const PremultipliedRgba accent = premul_from(accent_v);
    ImGui::TextUnformatted("Dispositivo:");
    ImGui::Dummy(ImVec2(0.0f, 5.0f));

    // A copy, not a reference, because the list below may overwrite the selection; the two are
    // compared at the end of the section.
    const std::string before = app.selected_device;
    ImGui::SetNextItemWidth(-FLT_MIN);
    // The closed box has room for fewer characters than the list: 32 keeps 14 from each end of a
    // long name, 44 keeps 20. The tooltips give the name in full.
    const std::string face = truncate_string(app.selected_device, 32);
    if (ImGui::BeginCombo("##audio_device_selector", face.c_str())) {
        for (size_t i = 0; i < app.devices.size(); ++i) {
            const std::string& name = app.devices[i];
            // Two devices can have the same name, or the same one once shortened. The index keeps
            // their IDs apart, though both rows of an identical name are marked as selected.
            ImGui::PushID(static_cast<int>(i));
            const std::string shown = truncate_string(name, 44);
            if (ImGui::Selectable(shown.c_str(), name == app.selected_device)) {
                app.selected_device = name;
            }
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", name.c_str());
            ImGui::PopID();
        }
        ImGui::EndCombo();
    } else if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("%s", app.selected_device.c_str());
    }

    ImGui::Dummy(ImVec2(0.0f, 15.0f));
    ImGui::TextUnformatted("Metadata (TXT):");
    ImGui::Dummy(ImVec2(0.0f, 5.0f));

    // The dialog runs beside the frames; its answer is taken at the top of
    // the area. A press while it is open does nothing.
    if (ImGui::Button((ui_text("📂 Buscar .txt") + "###browse").c_str())) {
        // The purpose string links this request to its answer: draw_central_area_contents asks for
        // the choice under the same constant.
        start_file_open_dialog(
            FileDialogRequest{kMetadataPurpose, false, FileFilter{"Text", {"txt"}}});
    }
    ImGui::SameLine();
    {
        FontScope font(FontFamily::Default, 12.0f);
        ImGui::AlignTextToFramePadding();
        if (!app.metadata_file_path) {
            ImGui::TextUnformatted("No seleccionado");
        } else {
            // Shows the last part of the path alone, so "/music/titles.txt" reads "titles.txt".
            const std::string name =
                path_to_utf8(path_from_utf8(*app.metadata_file_path).filename());
            const std::string label = ui_text("📄 ") + name;
            ImGui::PushStyleColor(ImGuiCol_Text, accent_v);
            ImGui::TextUnformatted(label.c_str());
            ImGui::PopStyleColor();
            // Clearing the choice: no file, so no titles from the next START on.
            ImGui::SameLine(0.0f, 6.0f);
            ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
            // The label was built before this point and the path is not read again in this
            // function, so clearing it here is seen from the next frame on.
            if (ImGui::SmallButton("✕###clear_metadata")) app.metadata_file_path.reset();
            ImGui::PopStyleColor();
        }
    }

    ImGui::Dummy(ImVec2(0.0f, 15.0f));
    ImGui::Dummy(ImVec2(0.0f, 15.0f));

    // DSP row: caption on the left, the ADV button at the right end.
    const float row_left = ImGui::GetCursorScreenPos().x;
    const float row_width = ImGui::GetContentRegionAvail().x;
    {
        FontScope font(FontFamily::Default, 13.0f);
        ImGui::AlignTextToFramePadding();
        ImGui::PushStyleColor(ImGuiCol_Text, straight_vec4(palette::text));
        ImGui::TextUnformatted("DSP G-Dynamics");
        ImGui::PopStyleColor();
    }
    ImGui::SameLine();
    {
        FontScope font(FontFamily::Default, 10.0f);
        const std::string adv = ui_text("📊 ADV") + "###adv";
        const float w = ImGui::CalcTextSize(adv.c_str(), nullptr, true).x +
                        2.0f * ImGui::GetStyle().FramePadding.x;
        // Right-aligned, but in a narrow card the button stays behind the caption instead of
        // covering it. The computed w equals the width ImGui gives a button of size 0.
        ImGui::SetCursorScreenPos(
            ImVec2(std::max(ImGui::GetCursorScreenPos().x, row_left + row_width - w),
                   ImGui::GetCursorScreenPos().y));
        if (styled_button(adv.c_str(), ImVec2(0.0f, 0.0f), accent, palette::adv_fill, 4.0f)) {
            app.show_dynamics = !app.show_dynamics;
        }
    }

    ImGui::Dummy(ImVec2(0.0f, 8.0f));

    // POWER: the button fills its 100 x 24 area; when on, a halo sits behind it.
    const bool on = app.limiter.enabled;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    if (on) {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        // Lives until the closing brace, so the halo alone is drawn with premultiplied blending
        // and the button follows in the normal mode. The halo reaches 2 points past the 100 x 24
        // button on all sides, and being drawn first it lies underneath.
        PremultipliedBlend glow(dl);
        dl->AddRectFilled(ImVec2(p.x - 2.0f, p.y - 2.0f), ImVec2(p.x + 102.0f, p.y + 26.0f),
                          glow.colour(palette::power_halo), 4.0f);
    }
    const PremultipliedRgba text = on ? accent : palette::text;
    bool clicked = false;
    {
        FontScope font(FontFamily::Default, 11.0f);
        clicked = styled_button(
            on ? " ⏼ POWER: ON ###power" : " ⏽ POWER: OFF ###power", ImVec2(100.0f, 24.0f),
            text, on ? palette::power_on_fill : palette::button_off, 4.0f, 1.5f, text);
    }
    if (clicked) app.limiter.enabled = !app.limiter.enabled;

    // Picking the device that is already selected leaves the names equal and does not restart
    // anything here.
    if (app.selected_device != before) change_device(app);
}

// `id` keeps the section's open state and its widgets' IDs independent of
// how the title is spelled for the font.
void draw_card(const char* title, const char* id, const ImVec4& accent, KestrovaApp& app,
               void (*body)(KestrovaApp&, const ImVec4&)) {
    const FrameLook look{palette::card_fill, palette::card_stroke, 1.2f, 4.0f, 16.0f, 16.0f, true};
    // Declared ahead of the rest so that it is destroyed last, after the tree node has been
    // popped, and its frame encloses the title as well as the body.
    FramedGroup card(look);
    bool open = false;
    {
        FontScope font(FontFamily::Default, 14.0f);
        ImGui::PushStyleColor(ImGuiCol_Text, accent);
        const std::string label = ui_text(title) + "###" + id;
        open = ImGui::TreeNodeEx(label.c_str(), ImGuiTreeNodeFlags_DefaultOpen);
        ImGui::PopStyleColor();
    }
    // TreePop pairs with a node that reported itself open; for a folded card it must not be
    // called. The title's font has ended by now, so the body starts in the surrounding one.
    if (open) {
        body(app, accent);
        ImGui::TreePop();
    }
}

void draw_output_meters(KestrovaApp& app) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const FrameLook group{palette::transparent,
                          premul_from(style.Colors[ImGuiCol_Border]),
                          1.0f,
                          style.FrameRounding,
                          6.0f,
                          6.0f,
                          true};
    FramedGroup outer(group);
    const FrameLook inner_look{
        palette::meters_fill, palette::transparent, 0.0f, 6.0f, 20.0f, 20.0f, true};
    // The two groups nest, and destruction in reverse order closes the inner one before the outer,
    // as nesting requires.
    FramedGroup inner(inner_look);
    {
        FontScope font(FontFamily::Default, 14.0f);
        ImGui::PushStyleColor(ImGuiCol_Text, to_straight(palette::white));
        ImGui::TextUnformatted("NIVEL DE SALIDA AL ENCODER (dB)");
        ImGui::PopStyleColor();
    }
    ImGui::Dummy(ImVec2(0.0f, 15.0f));
    draw_vu_meter("L", app.meter_out_left_db);
    ImGui::Dummy(ImVec2(0.0f, 15.0f));
    draw_vu_meter("R", app.meter_out_right_db);
    ImGui::Dummy(ImVec2(0.0f, 15.0f));
}

}  // namespace

void draw_central_area(KestrovaApp& app, const ImVec4& accent, float bottom_top) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    // On a display lower than the panel the edge is negative, for instance 60 - 80 = -20, and is
    // raised to 0.
    ImGui::SetNextWindowSize(ImVec2(display.x, std::max(bottom_top, 0.0f)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20.0f, 20.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    // Its fill is the window's backdrop, cleared by the renderer.
    const bool visible =
        ImGui::Begin(kCentralAreaId, nullptr, kFixedAreaFlags | ImGuiWindowFlags_NoBackground);
    ImGui::PopStyleVar(3);
    if (visible) draw_central_area_contents(app, accent);
    ImGui::End();
}

void draw_central_area_contents(KestrovaApp& app, const ImVec4& accent) {
    // The file dialog's answer, taken in every frame, the input card open or not.
    if (auto choice = take_file_dialog_choice(kMetadataPurpose); choice && choice->path) {
        // A dialog closed without a choice answers without a path, which leaves the earlier file
        // in place.
        app.metadata_file_path = std::move(*choice->path);
    }

    // The scroll area shows the central fill behind it, not a panel of its own.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, to_straight(palette::transparent));
    const bool visible = ImGui::BeginChild("central_scroll", ImVec2(0.0f, 0.0f), false);
    // BeginChild has used the colour by now; popping it here keeps children opened inside the
    // cards from turning transparent too.
    ImGui::PopStyleColor();
    if (visible) {
        ImGui::Dummy(ImVec2(0.0f, 5.0f));
        draw_header(app, accent);
        ImGui::Dummy(ImVec2(0.0f, 20.0f));

        if (ImGui::BeginTable("cards", 3, ImGuiTableFlags_SizingStretchSame)) {
            ImGui::TableNextColumn();
            draw_card("📡 Transmisión", "server_card", accent, app, draw_server_editor);
            ImGui::TableNextColumn();
            draw_card("🎧 Codificación", "encoder_card", accent, app, draw_encoder_editor);
            ImGui::TableNextColumn();
            draw_card("🎤 Entrada", "input_card", accent, app, draw_input_section);
            // EndTable belongs inside the condition, as it may be called only after BeginTable
            // returned true.
            ImGui::EndTable();
        }

        ImGui::Dummy(ImVec2(0.0f, 15.0f));
        draw_output_meters(app);
        ImGui::Dummy(ImVec2(0.0f, 20.0f));
    }
    // Unlike EndTable, EndChild is due even when BeginChild returned false.
    ImGui::EndChild();
}

}  // namespace kestrova
