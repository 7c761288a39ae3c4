/*
 * Draws the strip along the bottom edge. The outer function sizes and places a window, then hands
 * over to the contents function, which puts a status display on the left, a button on the right
 * and a message in whatever room is left between them. The display's words, time and colours are
 * worked out first from the lamp, the connection and the frame time, without touching ImGui. A
 * click starts or stops the transmission through the shared app state. The central area needs the
 * returned edge, so this panel has to be drawn before it in a frame.
 */
#include "ui/bottom_panel.h"

#include <algorithm>

#include "app/kestrova_app.h"
#include "app/station_features.h"
#include "app/transmission.h"
#include "ui/fonts.h"
#include "ui/frames.h"
#include "ui/text_fit.h"

namespace kestrova {

namespace {

// A fixed identifier, so the panel keeps its state whatever it shows.
constexpr const char* kBottomPanelId = "##bottom_panel";
constexpr float kBottomMinHeight = 80.0f;
constexpr float kBottomMaxHeight = 120.0f;

// The panel takes the height of last frame's contents within its range, as
// an auto-sized panel would; the first frame uses the minimum.
float bottom_panel_height(const ImVec2& padding) {
    float height = kBottomMinHeight;
    // Looked up under the same id that Begin uses, so the two must stay the same. A 52-point row
    // with 2 * 10 of padding makes 72 and is raised to 80; a content height of 70 gives 90.
    if (const auto content = last_content_height(kBottomPanelId)) {
        height = *content + 2.0f * padding.y;
    }
    return std::clamp(height, kBottomMinHeight, kBottomMaxHeight);
}

// Emoji variation selectors (U+FE0E/U+FE0F, as in "⚠️") have no glyph in
// most fonts and would show as "?"; drop them when the font lacks them.
std::string without_missing_selectors(const std::string& text) {
    ImFont* font = ImGui::GetFont();
    if (font->FindGlyphNoFallback(0xFE0F) != nullptr) return text;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // In UTF-8 the two selectors are EF B8 8E and EF B8 8F. The length check keeps the read of
        // the third byte inside the text, so a selector cut off at the end is copied as it is.
        if (i + 2 < text.size() && text.compare(i, 2, "\xEF\xB8") == 0 &&
            (text[i + 2] == '\x8E' || text[i + 2] == '\x8F')) {
            // Two bytes here and one from the loop's ++i skip the whole selector.
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

}  // namespace

StatusLook status_look(Lamp lamp, const ConnectionStatus& status, PremultipliedRgba accent,
                       MonotonicClock::time_point now) {
    const Connected* connected = std::get_if<Connected>(&status);
    // The zero time stays when the status holds something other than Connected, so a lamp that
    // says on air without a connection shows a stopped clock.
    std::string time = "00:00:00";
    if (connected) time = elapsed_time_text(connected->since, now);
    switch (lamp) {
        case Lamp::standby:
            return {lamp_word(lamp), palette::standby_word, "00:00:00",
                    scale_premultiplied(accent, 0.2f)};
        case Lamp::linking:
            return {lamp_word(lamp), palette::linking_word, "00:00:00",
                    scale_premultiplied(accent, 0.3f)};
        case Lamp::on_air:
            return {lamp_word(lamp), palette::on_air_word, std::move(time), accent};
        case Lamp::partly_on_air:
            // Some servers are on air, not all: the word in amber.
            return {lamp_word(lamp), palette::amber, std::move(time), accent};
        // Leaves the switch because an alarm has two looks: with a connection the clock runs in
        // the accent colour, without one it shows zeros in the alarm colour.
        case Lamp::alarm:
            break;
    }
    // An alarm on a live connection (dead air, a lost input) keeps its time running.
    if (connected) return {lamp_word(lamp), palette::on_air_word, std::move(time), accent};
    return {lamp_word(lamp), palette::on_air_word, "00:00:00", palette::alarm_time};
}

float draw_bottom_panel(KestrovaApp& app, const ImVec4& accent) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const ImVec2 padding(15.0f, 10.0f);
    const float height = bottom_panel_height(padding);
    const float top = display.y - height;

    ImGui::SetNextWindowPos(ImVec2(0.0f, top));
    ImGui::SetNextWindowSize(ImVec2(display.x, height));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_straight(palette::bottom_panel));
    ImGui::PushStyleColor(ImGuiCol_Border, to_straight(palette::bottom_border));
    ImGui::PushStyleColor(ImGuiCol_BorderShadow, to_straight(palette::transparent));
    const bool visible = ImGui::Begin(kBottomPanelId, nullptr, kFixedAreaFlags);
    // Begin has already read these settings. Popping them here keeps them from reaching the
    // contents, and the counts must match the three colours and three variables pushed above.
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(3);
    if (visible) {
        // The separator between the panel and the central area.
        ImGui::GetWindowDrawList()->AddLine(ImVec2(0.0f, top), ImVec2(display.x, top),
                                            ImGui::GetColorU32(ImGuiCol_Separator), 1.0f);
        draw_bottom_panel_contents(app, accent);
    }
    // ImGui requires End even when Begin returned false.
    ImGui::End();
    return top;
}

void draw_bottom_panel_contents(KestrovaApp& app, const ImVec4& accent_v) {
    const PremultipliedRgba accent = premul_from(accent_v);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float avail = ImGui::GetContentRegionAvail().x;
    constexpr float button_w = 280.0f, button_h = 52.0f;

    const StatusLook look = status_look(app.lamp, app.connection_status, accent, app.frame_time);
    const float display_h = text_size(FontFamily::DsDigital, 28.0f, "0").y + 20.0f;
    const float row_h = std::max(display_h, button_h);

    // Status display.
    ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + (row_h - display_h) * 0.5f));
    float display_right = p.x;
    {
        const FrameLook frame{palette::display_fill,
                              palette::display_stroke,
                              1.5f,
                              3.0f,
                              24.0f,
                              10.0f,
                              false,
                              260.0f};
        FramedGroup display(frame);
        FontScope font(FontFamily::DsDigital, 28.0f);
        ImGui::PushStyleColor(ImGuiCol_Text, straight_vec4(look.word_colour));
        ImGui::TextUnformatted(look.word);
        ImGui::PopStyleColor();
        ImGui::SameLine(0.0f, 20.0f);
        ImGui::PushStyleColor(ImGuiCol_Text, straight_vec4(look.time_colour));
        ImGui::TextUnformatted(look.time.c_str());
        ImGui::PopStyleColor();
    }
    // Read once the block has closed the frame, so that the last item is the whole display and not
    // the time text.
    display_right = ImGui::GetItemRectMax().x;

    // Status line, between the display and the button: up to three wrapped
    // lines, cut when longer, with the whole text on hover.
    const float button_x = std::max(display_right, p.x + avail - button_w);
    const float line_left = display_right + 16.0f;
    const float line_width = button_x - 16.0f - line_left;
    if (line_width > 0.0f) {
        const float max_h = std::min(row_h, 3.0f * ImGui::GetTextLineHeight());
        const std::string message = without_missing_selectors(ui_text(app.status_message));
        const std::string shown = fit_to_box(message, line_width, max_h);
        const float shown_h = ImGui::CalcTextSize(shown.c_str(), nullptr, false, line_width).y;
        ImGui::SetCursorScreenPos(ImVec2(line_left, p.y + (row_h - shown_h) * 0.5f));
        // The wrap position is local to the window, unlike the screen position set above, hence
        // GetCursorPosX. The width is the one used for measuring, so the text breaks into the
        // lines that were centred.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + line_width);
        ImGui::PushStyleColor(ImGuiCol_Text, straight_vec4(palette::bright_text));
        ImGui::TextUnformatted(shown.c_str());
        ImGui::PopStyleColor();
        ImGui::PopTextWrapPos();
        if (shown != message && ImGui::IsItemHovered()) {
            // Passed through "%s" so that a percent sign in the message is not read as a format.
            ImGui::SetTooltip("%s", message.c_str());
        }
    }

    // START/STOP.
    const bool streaming = app.is_streaming;
    const PremultipliedRgba fill = streaming ? palette::stop_fill : accent;
    const PremultipliedRgba text = streaming ? palette::white : palette::start_text;
    ImGui::SetCursorScreenPos(ImVec2(button_x, p.y + (row_h - button_h) * 0.5f));
    ImGui::PushStyleColor(ImGuiCol_Text, straight_vec4(text));
    ImGui::PushStyleColor(ImGuiCol_Button, straight_vec4(fill));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, straight_vec4(scale_premultiplied(fill, 1.1f)));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, straight_vec4(fill));
    ImGui::PushStyleColor(ImGuiCol_Border, straight_vec4(scale_premultiplied(fill, 0.5f)));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    bool clicked = false;
    {
        FontScope font(FontFamily::HelveticaBold, 17.0f);
        // Both captions share the ID after ###, so ImGui sees one button whose text changes, and a
        // press is not lost when the state flips under it.
        clicked = ImGui::Button(
            streaming ? "STOP TRANSMISSION###transmission" : "START TRANSMISSION###transmission",
            ImVec2(button_w, button_h));
    }
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(5);
    if (clicked) {
        if (streaming) {
            stop_transmission(app);
        } else {
            request_start(app);
        }
    }

    // The items above were placed by absolute position. Going back to the start and reserving the
    // full row makes the content height equal row_h, which the panel's height is derived from in
    // the next frame.
    ImGui::SetCursorScreenPos(p);
    ImGui::Dummy(ImVec2(avail, row_h));
}

}  // namespace kestrova
