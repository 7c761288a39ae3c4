#include "ui/widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace kestrova {

// ---------------------------------------------------------------------------
// Colours

ImU32 draw_colour(PremultipliedRgba c) {
    return ImGui::GetColorU32(to_straight(c));
}

// ---------------------------------------------------------------------------
// Fonts and framed groups

FontScope::FontScope(FontFamily family, float size_pt) {
    if (ImFont* font = get_font(family, size_pt)) {
        ImGui::PushFont(font);
        pushed_ = true;
        return;
    }
    // No baked font: scale the current one. The window scale multiplies the
    // size the current font has now, so scale relative to that.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    old_scale_ = window->FontWindowScale;
    const float current = ImGui::GetFontSize();
    if (current > 0.0f) ImGui::SetWindowFontScale(old_scale_ * size_pt / current);
}

FontScope::~FontScope() {
    if (pushed_) {
        ImGui::PopFont();
    } else {
        ImGui::SetWindowFontScale(old_scale_);
    }
}

static ImFont* font_or_current(FontFamily family, float size_pt) {
    ImFont* font = get_font(family, size_pt);
    return font ? font : ImGui::GetFont();
}

ImVec2 text_size(FontFamily family, float size_pt, std::string_view text) {
    return font_or_current(family, size_pt)
        ->CalcTextSizeA(size_pt, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

void draw_text(ImDrawList* dl, FontFamily family, float size_pt, ImVec2 pos, ImU32 col,
               std::string_view text) {
    dl->AddText(font_or_current(family, size_pt), size_pt, pos, col, text.data(),
                text.data() + text.size());
}

FramedGroup::FramedGroup(const FrameLook& look) : look_(look) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    draw_list_ = window->DrawList;
    origin_ = ImGui::GetCursorScreenPos();
    outer_width_ = ImGui::GetContentRegionAvail().x;

    // The box is drawn behind its content once the content's size is known.
    splitter_.Split(draw_list_, 2);
    splitter_.SetCurrentChannel(draw_list_, 1);

    // Narrow the usable width by the right margin; ImGui reads the work rect
    // inside tables and the content region elsewhere.
    saved_work_max_x_ = window->WorkRect.Max.x;
    saved_content_max_x_ = window->ContentRegionRect.Max.x;
    const float right = origin_.x + outer_width_ - look_.margin_x;
    window->WorkRect.Max.x = std::min(window->WorkRect.Max.x, right);
    window->ContentRegionRect.Max.x = std::min(window->ContentRegionRect.Max.x, right);

    ImGui::SetCursorScreenPos(ImVec2(origin_.x + look_.margin_x, origin_.y + look_.margin_y));
    ImGui::BeginGroup();
}

FramedGroup::~FramedGroup() {
    ImGui::EndGroup();
    const ImVec2 content_max = ImGui::GetItemRectMax();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    window->WorkRect.Max.x = saved_work_max_x_;
    window->ContentRegionRect.Max.x = saved_content_max_x_;

    const float content_w =
        std::max(content_max.x - (origin_.x + look_.margin_x), look_.min_content_width);
    const ImVec2 size(look_.fill_width ? outer_width_ : content_w + 2.0f * look_.margin_x,
                      content_max.y - origin_.y + look_.margin_y);
    const ImVec2 far(origin_.x + size.x, origin_.y + size.y);

    splitter_.SetCurrentChannel(draw_list_, 0);
    draw_list_->AddRectFilled(origin_, far, draw_colour(look_.fill), look_.rounding);
    if (look_.stroke_width > 0.0f) {
        draw_list_->AddRect(origin_, far, draw_colour(look_.stroke), look_.rounding, 0,
                            look_.stroke_width);
    }
    splitter_.Merge(draw_list_);

    ImGui::SetCursorScreenPos(origin_);
    ImGui::Dummy(size);
}

// ---------------------------------------------------------------------------
// Meter model

float level_fraction(float level_db) {
    return std::clamp((level_db + 60.0f) / 60.0f, 0.0f, 1.0f);
}

PremultipliedRgba meter_zone_colour(float level_db) {
    if (level_db < -12.0f) return palette::accent;
    if (level_db < -3.0f) return palette::amber;
    return palette::red;
}

template <int N>
static std::array<Segment, N> segments_for(float level_db) {
    std::array<Segment, N> out{};
    const float fraction = level_fraction(level_db);
    for (int i = 0; i < N; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(N - 1);
        out[i].zone = meter_zone_colour(-60.0f + 60.0f * t);
        out[i].lit = fraction >= t;
    }
    return out;
}

std::array<Segment, kHorizontalSegments> horizontal_segments(float level_db) {
    return segments_for<kHorizontalSegments>(level_db);
}

std::array<Segment, kVerticalRows> vertical_rows(float level_db) {
    return segments_for<kVerticalRows>(level_db);
}

// ---------------------------------------------------------------------------
// Knob model

namespace {
constexpr float kKnobSweep = 4.712389f;   // 270 degrees
constexpr float kKnobStart = 2.3561945f;  // 135 degrees
}  // namespace

float knob_angle(float value, float min, float max) {
    const float t = (value - min) / (max - min);
    return t * kKnobSweep - kKnobStart;
}

ImVec2 knob_point(ImVec2 c, float r, float angle) {
    return ImVec2(c.x + r * std::sin(angle), c.y - r * std::cos(angle));
}

float knob_after_drag(float value, float min, float max, float dy) {
    return std::clamp(value + (max - min) * dy / -200.0f, min, max);
}

float knob_after_wheel(float value, float min, float max, float s) {
    return std::clamp(value + s * (max - min) / 400.0f, min, max);
}

static bool is_whole(float value) {
    return std::nearbyint(value) == value;
}

std::string format_readout(float value, std::string_view unit) {
    if (value == 0.0f) value = 0.0f;  // no "-0"
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", is_whole(value) ? 0 : 1, static_cast<double>(value));
    std::string out = buf;
    out += ' ';
    out += unit;
    return out;
}

// The same text as a printf format for ImGui's drag field ("%" in the unit
// escaped).
static std::string readout_format(float value, std::string_view unit) {
    std::string out = is_whole(value) ? "%.0f " : "%.1f ";
    for (char ch : unit) {
        out += ch;
        if (ch == '%') out += '%';
    }
    return out;
}

// ---------------------------------------------------------------------------
// Widgets

void draw_analog_knob(const char* label, float& value, float min, float max, const char* unit) {
    ImGui::PushID(label);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float left = ImGui::GetCursorScreenPos().x;
    const float avail = ImGui::GetContentRegionAvail().x;
    auto centre_next = [&](float width) {
        ImGui::SetCursorScreenPos(
            ImVec2(left + std::max(0.0f, (avail - width) * 0.5f), ImGui::GetCursorScreenPos().y));
    };

    {
        FontScope font(FontFamily::Default, 11.0f);
        centre_next(ImGui::CalcTextSize(label).x);
        ImGui::PushStyleColor(ImGuiCol_Text, straight_vec4(palette::scale_text));
        ImGui::TextUnformatted(label);
        ImGui::PopStyleColor();
    }
    ImGui::Dummy(ImVec2(0.0f, 5.0f));

    centre_next(48.0f);
    ImGui::InvisibleButton("##knob", ImVec2(48.0f, 48.0f));
    const bool active = ImGui::IsItemActive();
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 a = ImGui::GetItemRectMin();
    const ImVec2 c(a.x + 24.0f, a.y + 24.0f);

    const ImGuiIO& io = ImGui::GetIO();
    if (active && io.MouseDelta.y != 0.0f)
        value = knob_after_drag(value, min, max, io.MouseDelta.y);
    if (hovered && io.MouseWheel != 0.0f) {
        value = knob_after_wheel(value, min, max, io.MouseWheel * kWheelPointsPerLine);
    }

    dl->AddCircleFilled(c, 27.0f, draw_colour(palette::knob_shadow));
    dl->AddCircle(c, 24.0f, draw_colour(palette::knob_ring), 0, 1.5f);
    dl->AddCircle(c, 23.0f, draw_colour(palette::unlit), 0, 1.0f);
    dl->AddCircleFilled(
        c, 22.0f,
        draw_colour((hovered || active) ? palette::knob_face_hovered : palette::knob_face));

    const float theta = knob_angle(value, min, max);
    ImVec2 arc[21];
    for (int k = 0; k <= 20; ++k) {
        const float angle = (static_cast<float>(k) / 20.0f) * (theta + kKnobStart) - kKnobStart;
        arc[k] = knob_point(c, 25.0f, angle);
    }
    dl->AddPolyline(arc, 21, draw_colour(scale_premultiplied(palette::accent, 0.8f)),
                    ImDrawFlags_None, 2.5f);
    dl->AddLine(knob_point(c, 10.0f, theta), knob_point(c, 20.0f, theta),
                draw_colour(palette::accent), 3.0f);

    ImGui::Dummy(ImVec2(0.0f, 6.0f));

    // Readout: a small dark frame holding a drag field on the same value.
    const std::string shown = format_readout(value, unit);
    const float field_w = ImGui::CalcTextSize(shown.c_str()).x + 2.0f;
    const FrameLook look{palette::readout_fill, palette::readout_stroke, 1.0f, 2.0f, 10.0f, 3.0f};
    centre_next(field_w + 2.0f * look.margin_x);
    {
        FramedGroup frame(look);
        ImGui::PushStyleColor(ImGuiCol_Text, straight_vec4(palette::accent));
        ImGui::PushStyleColor(ImGuiCol_FrameBg, to_straight(palette::transparent));
        ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, to_straight(palette::transparent));
        ImGui::PushStyleColor(ImGuiCol_FrameBgActive, to_straight(palette::transparent));
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(1.0f, 0.0f));
        ImGui::SetNextItemWidth(field_w);
        float edited = value;
        const std::string format = readout_format(value, unit);
        // Rounding is ours (one decimal) so slow drags still accumulate.
        if (ImGui::DragFloat("##readout", &edited, 0.1f, min, max, format.c_str(),
                             ImGuiSliderFlags_AlwaysClamp | ImGuiSliderFlags_NoRoundToFormat)) {
            value = std::clamp(std::round(edited * 10.0f) / 10.0f, min, max);
        }
        ImGui::PopStyleVar();
        ImGui::PopStyleColor(4);
    }
    ImGui::PopID();
}

void draw_vu_meter(const char* label, float level_db) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float avail = ImGui::GetContentRegionAvail().x;
    const float row_h = std::max(ImGui::GetFrameHeight(), 22.0f);

    const ImVec2 label_size = text_size(FontFamily::HelveticaBold, 12.0f, label);
    draw_text(dl, FontFamily::HelveticaBold, 12.0f,
              ImVec2(p.x + (20.0f - label_size.x) * 0.5f,
                     p.y + (row_h - 22.0f) * 0.5f + (22.0f - label_size.y) * 0.5f),
              draw_colour(palette::meter_name), label);

    const float bar_x = p.x + 20.0f + ImGui::GetStyle().ItemSpacing.x;
    const float W = std::max(0.0f, p.x + avail - bar_x);
    const ImRect R(ImVec2(bar_x, p.y + (row_h - 18.0f) * 0.5f),
                   ImVec2(bar_x + W, p.y + (row_h - 18.0f) * 0.5f + 18.0f));
    ImGui::Dummy(ImVec2(avail, row_h));

    dl->AddRectFilled(R.Min, R.Max, draw_colour(palette::trough), 2.0f);
    dl->AddRect(R.Min, R.Max, draw_colour(palette::meter_frame), 2.0f, 0, 1.0f);

    const float w = std::max(0.0f, std::floor((W - 4.0f - 35.0f) / 36.0f));
    const float used = 36.0f * w + 35.0f;
    const float x0 = R.Min.x + 2.0f + (W - 4.0f - used) / 2.0f;
    const auto segments = horizontal_segments(level_db);
    for (int i = 0; i < kHorizontalSegments; ++i) {
        const float x = x0 + static_cast<float>(i) * (w + 1.0f);
        const ImVec2 a(x, R.Min.y + 2.0f), b(x + w, R.Max.y - 2.0f);
        if (!segments[i].lit) {
            dl->AddRectFilled(a, b, draw_colour(palette::unlit), 1.0f);
            continue;
        }
        dl->AddRectFilled(a, b, draw_colour(segments[i].zone), 1.0f);
        dl->AddRectFilled(ImVec2(a.x - 0.5f, a.y - 0.5f), ImVec2(b.x + 0.5f, b.y + 0.5f),
                          draw_colour(scale_premultiplied(segments[i].zone, 0.15f)), 1.0f);
    }

    for (int v : {-60, -50, -40, -30, -20, -15, -10, -5, -3, 0}) {
        const float x = x0 + level_fraction(static_cast<float>(v)) * used;
        dl->AddLine(ImVec2(x, R.Min.y), ImVec2(x, R.Max.y), draw_colour(palette::tick), 1.0f);
        char number[8];
        std::snprintf(number, sizeof number, "%d", v);
        const ImVec2 ns = text_size(FontFamily::Default, 9.0f, number);
        draw_text(dl, FontFamily::Default, 9.0f, ImVec2(x - ns.x * 0.5f, R.Max.y + 8.0f),
                  draw_colour(v >= -3 ? palette::red : palette::scale_text), number);
    }
}

void draw_vertical_vu_meter(const char* label, float left_db, float right_db) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    constexpr float block_w = 34.0f, block_h = 170.0f, h = 140.0f;

    const ImVec2 label_size = text_size(FontFamily::HelveticaBold, 11.0f, label);
    draw_text(dl, FontFamily::HelveticaBold, 11.0f,
              ImVec2(p.x + (block_w - label_size.x) * 0.5f, p.y), draw_colour(palette::meter_name),
              label);
    const ImVec2 r_min(p.x + (block_w - 24.0f) * 0.5f, p.y + label_size.y + 4.0f);
    const ImRect R(r_min, ImVec2(r_min.x + 24.0f, r_min.y + h));
    ImGui::Dummy(ImVec2(block_w, block_h));

    const float cx = R.Min.x + 12.0f;
    dl->AddRect(ImVec2(R.Min.x - 2.0f, R.Min.y - 2.0f), ImVec2(R.Max.x + 2.0f, R.Max.y + 2.0f),
                draw_colour(palette::card_stroke), 3.0f, 0, 1.0f);
    dl->AddRectFilled(R.Min, R.Max, draw_colour(palette::trough), 2.0f);

    const float s = std::floor((h - 43.5f) / 30.0f);
    const float used = 30.0f * s + 43.5f;
    const float bottom0 = R.Max.y - (h - used) / 2.0f;
    const auto left = vertical_rows(left_db);
    const auto right = vertical_rows(right_db);
    auto bar = [&](const Segment& seg, float x_a, float x_b, float top, float bottom) {
        if (!seg.lit) {
            dl->AddRectFilled(ImVec2(x_a, top), ImVec2(x_b, bottom), draw_colour(palette::unlit),
                              1.0f);
            return;
        }
        dl->AddRectFilled(ImVec2(x_a, top), ImVec2(x_b, bottom), draw_colour(seg.zone), 1.0f);
        dl->AddRectFilled(ImVec2(x_a - 1.0f, top - 1.0f), ImVec2(x_b + 1.0f, bottom + 1.0f),
                          draw_colour(scale_premultiplied(seg.zone, 0.2f)), 1.0f);
    };
    for (int i = 0; i < kVerticalRows; ++i) {
        const float bottom = bottom0 - static_cast<float>(i) * (s + 1.5f);
        const float top = bottom - s;
        bar(left[i], R.Min.x + 2.0f, cx - 1.0f, top, bottom);
        bar(right[i], cx + 1.0f, R.Max.x - 2.0f, top, bottom);
    }

    for (int v : {-60, -50, -40, -30, -20, -15, -10, -7, -5, -3, -1, 0}) {
        const float y = R.Max.y - level_fraction(static_cast<float>(v)) * h;
        dl->AddLine(ImVec2(R.Min.x - 4.0f, y), ImVec2(R.Min.x - 1.0f, y),
                    draw_colour(v >= -3 ? palette::hot_tick : palette::cold_tick), 1.0f);
    }
}

// ---------------------------------------------------------------------------
// Text

namespace {
bool is_continuation(char ch) {
    return (static_cast<unsigned char>(ch) & 0xC0) == 0x80;
}

// Byte offsets at which each Unicode scalar value starts. Malformed bytes
// count as one character each, so nothing is ever split inside a sequence.
std::vector<size_t> char_starts(std::string_view text) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!is_continuation(text[i]) || starts.empty()) starts.push_back(i);
    }
    return starts;
}
}  // namespace

std::string truncate_string(std::string_view text, size_t max_chars) {
    const std::vector<size_t> starts = char_starts(text);
    const size_t n = starts.size();
    if (n <= max_chars) return std::string(text);
    const size_t k = max_chars >= 3 ? (max_chars - 3) / 2 : 0;
    std::string out(text.substr(0, k < n ? starts[k] : text.size()));
    out += "...";
    if (k > 0) out += text.substr(starts[n - k]);
    return out;
}

std::string fit_to_box(std::string_view text, float width, float height) {
    auto fits = [&](const std::string& candidate) {
        return ImGui::CalcTextSize(candidate.c_str(), nullptr, false, width).y <= height;
    };
    std::string whole(text);
    if (fits(whole)) return whole;
    // The longest prefix (in whole characters) that fits with "..." after it.
    const std::vector<size_t> starts = char_starts(text);
    size_t lo = 0, hi = starts.size();  // prefix of starts[k] bytes; lo always fits
    while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        if (fits(std::string(text.substr(0, starts[mid])) + "...")) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return std::string(text.substr(0, lo < starts.size() ? starts[lo] : 0)) + "...";
}

// ---------------------------------------------------------------------------
// Face combo

namespace {
constexpr float kMarkWidth = 6.0f;
constexpr float kMarkHeight = 4.0f;
constexpr float kMarkGap = 2.0f;  // between the text's clip edge and the mark
}  // namespace

ComboFace combo_face_layout(ImVec2 min, ImVec2 max, ImVec2 padding) {
    ComboFace face;
    // The mark keeps the frame padding from the right edge, as the text does
    // from the left one.
    const float right = max.x - padding.x;
    const float left = right - kMarkWidth;
    const float top = std::floor((min.y + max.y - kMarkHeight) * 0.5f);
    face.mark[0] = ImVec2(left, top);
    face.mark[1] = ImVec2(right, top);
    face.mark[2] = ImVec2((left + right) * 0.5f, top + kMarkHeight);
    face.text_max_x = left - kMarkGap;
    return face;
}

bool begin_face_combo(const char* id, const char* face, float width) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Taken before BeginCombo: with the list open, the current window is the list.
    ImDrawList* dl = window->DrawList;
    const bool skip = window->SkipItems;
    const ImVec2 min = window->DC.CursorPos;
    const ImVec2 max(min.x + width, min.y + ImGui::GetFrameHeight());
    ImGui::SetNextItemWidth(width);
    const bool open = ImGui::BeginCombo(id, nullptr, ImGuiComboFlags_NoArrowButton);
    if (skip) return open;

    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const ComboFace layout = combo_face_layout(min, max, padding);
    dl->AddTriangleFilled(layout.mark[0], layout.mark[1], layout.mark[2],
                          ImGui::GetColorU32(ImGuiCol_Text));
    const ImVec2 text_pos(min.x + padding.x, min.y + padding.y);
    ImGui::RenderTextClippedEx(dl, text_pos, ImVec2(layout.text_max_x, max.y), face, nullptr,
                               nullptr);
    if (GImGui->LogEnabled) ImGui::LogRenderedText(&text_pos, face);
    return open;
}

void field_caption(const char* text) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text);
    ImGui::TableNextColumn();
}

}  // namespace kestrova
