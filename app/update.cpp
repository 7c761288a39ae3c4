// The per-frame update: takes in what the other threads reported, moves the
// meters, lays out the three containers and persists changed settings.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/kestrova_app.h"
#include "ui/bottom_panel.h"
#include "ui/central_area.h"
#include "ui/dynamics_window.h"
#include "ui/fonts.h"
#include "ui/theme.h"

namespace kestrova {
namespace {

constexpr float kMeterFloorDb = -60.0f;
// Fall in dB per frame without a reading: a meter at 0 reaches the -60 floor in 55 frames.
constexpr float kMeterFallDb = 1.1f;
constexpr float kRiseCoefficient = 0.85f;
constexpr float kFallCoefficient = 0.04f;

constexpr const char* kSilentInputText =
    "⚠️ ERROR: ENTRADA SILENCIOSA (Verificar Permisos de Micrófono)";

// Fixed identifiers, so the visible titles can change without losing state.
constexpr const char* kBottomPanelId = "##bottom_panel";
constexpr const char* kCentralAreaId = "##central_area";
constexpr const char* kDynamicsTitle = "📊 Dynamics Processor";
constexpr const char* kDynamicsId = "###dynamics_processor";

constexpr float kBottomMinHeight = 80.0f;
constexpr float kBottomMaxHeight = 120.0f;

void push_history(std::deque<float>& history, float value) {
    history.push_back(value);
    while (history.size() > kLevelHistoryLength) history.pop_front();
}

// Moves the meter part of the way to the target, fast up and slowly down. From -60 to a target of
// -10 the first step gives 0.85 * -10 + 0.15 * -60 = -17.5; from -10 to a target of -60 it gives
// only -12.
float smooth_toward(float meter, float target) {
    const float k = target > meter ? kRiseCoefficient : kFallCoefficient;
    return k * target + (1.0f - k) * meter;
}

// The bottom panel takes the height of last frame's contents within its range,
// as an auto-sized panel would; the first frame uses the minimum.
float bottom_panel_height(const ImVec2& padding) {
    float height = kBottomMinHeight;
    if (ImGuiWindow* w = ImGui::FindWindowByName(kBottomPanelId)) {
        // ContentSize leaves out the padding, so it is added for top and bottom: contents of 70
        // give 90, while contents of 110 give 130 and are held at 120.
        height = w->ContentSize.y + 2.0f * padding.y;
    }
    return std::clamp(height, kBottomMinHeight, kBottomMaxHeight);
}

// NoBringToFrontOnFocus keeps a click on these areas from raising them over the dynamics window.
constexpr ImGuiWindowFlags kFixedAreaFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollbar |
    ImGuiWindowFlags_NoScrollWithMouse;

void draw_bottom_panel(KestrovaApp& app, const ImVec4& accent, float& top_out) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const ImVec2 padding(15.0f, 10.0f);
    const float height = bottom_panel_height(padding);
    // Handed back so that the central area can end where the panel begins.
    top_out = display.y - height;

    ImGui::SetNextWindowPos(ImVec2(0.0f, top_out));
    ImGui::SetNextWindowSize(ImVec2(display.x, height));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, color_hex(kBottomPanelHex));
    ImGui::PushStyleColor(ImGuiCol_Border, color_hex(kBottomBorderHex));
    ImGui::PushStyleColor(ImGuiCol_BorderShadow, IM_COL32(0, 0, 0, 0));
    const bool visible = ImGui::Begin(kBottomPanelId, nullptr, kFixedAreaFlags);
    // Begin has already used these colours and sizes for the window itself; popping them here
    // keeps them from the contents. The counts must match the pushes above.
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(3);
    if (visible) {
        // The separator between the panel and the central area.
        ImGui::GetWindowDrawList()->AddLine(ImVec2(0.0f, top_out), ImVec2(display.x, top_out),
                                            ImGui::GetColorU32(ImGuiCol_Separator), 1.0f);
        draw_bottom_panel_contents(app, accent);
    }
    // ImGui needs End after every Begin, even one that returned false.
    ImGui::End();
}

void draw_central_area(KestrovaApp& app, const ImVec4& accent, float bottom_top) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    // A display lower than the panel would give a negative height: 60 high with a panel of 80 puts
    // the top at -20.
    ImGui::SetNextWindowSize(ImVec2(display.x, std::max(bottom_top, 0.0f)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20.0f, 20.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, color_hex(kCentralHex));
    const bool visible = ImGui::Begin(kCentralAreaId, nullptr, kFixedAreaFlags);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
    if (visible) draw_central_area_contents(app, accent);
    ImGui::End();
}

void draw_dynamics_window(KestrovaApp& app, const ImVec4& accent) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // The pivot (1, 0) places the window's top right corner, so it grows to the left and downwards
    // as its contents change. On a display 960 wide the right edge stays at 945.
    ImGui::SetNextWindowPos(ImVec2(display.x - 15.0f, 15.0f), ImGuiCond_Always, ImVec2(1.0f, 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(15.0f, 15.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, color_hex(kPanelHex));
    ImGui::PushStyleColor(ImGuiCol_Border, color_hex(kAccentHex));
    ImGui::PushStyleColor(ImGuiCol_Text, color_hex(kAccentHex));
    ImFont* title_font = get_font(FontFamily::Default, 16.0f);
    if (title_font) ImGui::PushFont(title_font);
    bool open = true;
    // ImGui takes the identity from the part after "###" alone, so the visible title may differ
    // without making a new window.
    const std::string title = ui_text(kDynamicsTitle) + kDynamicsId;
    const bool visible = ImGui::Begin(
        title.c_str(), &open,
        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
            ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize);
    // The title bar is drawn inside Begin; the contents keep the usual look.
    if (title_font) ImGui::PopFont();
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(2);
    if (visible) draw_dynamics_window_contents(app, accent);
    ImGui::End();
    // Begin clears `open` when the close button is pressed; the window is gone from the next frame
    // on.
    if (!open) app.show_dynamics = false;
}

}  // namespace

void KestrovaApp::update() {
    // Taken before the start-up result and the drawing, so a configuration value changed by either
    // shows up in the comparison at the end.
    const AppConfig before = current_config();
    ++frame_count;

    if (init_rx) {
        AsyncInitResult result;
        if (init_rx->try_receive(result) == ReceiveStatus::ok) {
            // An empty device list leaves the present one standing; the other values are taken
            // over as they come.
            if (!result.devices.empty()) devices = std::move(result.devices);
            selected_device = std::move(result.selected_device);
            device_sample_rate = result.sample_rate;
            device_channels = result.channels;
            status_message = std::move(result.status);
        }
    }

    std::optional<AudioLevels> last_reading;
    {
        AudioLevels reading;
        // Every waiting reading enters the history, but only the last one moves the meters.
        while (levels_rx.try_receive(reading) == ReceiveStatus::ok) {
            push_history(level_history, reading.output_avg_db);
            last_reading = reading;
        }
    }

    // Same order as `targets` below, since the two are paired by index.
    float* const meters[] = {&meter_in_left_db, &meter_in_right_db, &meter_out_left_db,
                             &meter_out_right_db};
    if (!last_reading) {
        for (float* m : meters) *m -= kMeterFallDb;
        // A frame without readings still adds a point, so the history keeps moving.
        push_history(level_history, kMeterFloorDb);
    } else {
        const float targets[] = {last_reading->input_left_db, last_reading->input_right_db,
                                 last_reading->output_left_db, last_reading->output_right_db};
        for (size_t i = 0; i < 4; ++i) *meters[i] = smooth_toward(*meters[i], targets[i]);
    }
    // Holds both branches to the scale: the steady fall would otherwise run past -60, and a target
    // above 0 would push a meter off the top.
    for (float* m : meters) *m = std::clamp(*m, kMeterFloorDb, 0.0f);

    // Continuous redraw is the window shell's loop: it starts the next frame
    // as soon as this one is presented (paced to the display rate).

    const ImVec4 accent = color_hex_vec4(kAccentHex);
    float bottom_top = 0.0f;
    // Drawn before the central area, which needs `bottom_top` for its height.
    draw_bottom_panel(*this, accent, bottom_top);
    draw_central_area(*this, accent, bottom_top);
    if (show_dynamics) draw_dynamics_window(*this, accent);

    const AppConfig after = current_config();

    if (status_rx) {
        ConnectionStatus status;
        while (status_rx->try_receive(status) == ReceiveStatus::ok) {
            // The text is made before the status is moved away. Of several waiting statuses the
            // last one stays, and it is drawn from the next frame on.
            status_message = status_text(status);
            connection_status = std::move(status);
        }
    }

    // Comes after the statuses so that the warning wins over one that arrived in the same frame.
    // It is written only in the first 30 of every 60 frames, and only when this frame had a
    // reading.
    if (last_reading && last_reading->silent && frame_count % 60 < 30) {
        status_message = kSilentInputText;
    }

    // The configuration is compared as a whole, so a slider drag saves in each frame that moves a
    // value, and a frame without changes saves nothing.
    if (after != before) {
        (void)limiter_tx.try_send(NativeLimiter(limiter));
        if (save_settings_fn) save_settings_fn(after);
    }
}

}  // namespace kestrova
