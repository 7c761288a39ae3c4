// Colour helpers, the theme, and the embedded fonts covering every caption of the console.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/headless_imgui.h"
#include "support/imgui_harness.h"
#include "ui/embedded_assets.h"
#include "ui/fonts.h"
#include "ui/frames.h"
#include "ui/theme.h"

namespace kestrova {
namespace {

TEST(Theme, ScaledColoursMatchThePalette) {
    struct Case {
        PremultipliedRgba colour;
        float f;
        PremultipliedRgba expected;
    };
    // Each channel, alpha included, is multiplied by f, rounded and capped at 255. The accent is
    // (38, 208, 124, 255): at 0.5 that gives 19, 104, 62 and 127.5, which rounds to 128. At 2.0
    // the second channel of 0xFFBE00 would be 380 and stops at 255.
    const Case cases[] = {
        {palette::accent, 0.8f, {30, 166, 99, 204}},   {palette::accent, 0.6f, {23, 125, 74, 153}},
        {palette::accent, 0.5f, {19, 104, 62, 128}},   {palette::accent, 0.3f, {11, 62, 37, 77}},
        {palette::accent, 0.2f, {8, 42, 25, 51}},      {rgb_hex(0xFF3C3C), 0.15f, {38, 9, 9, 38}},
        {rgb_hex(0xFFBE00), 2.0f, {255, 255, 0, 255}},  // clamped
    };
    EXPECT_EQ(palette::accent, rgb_hex(0x26D07C));
    for (const Case& c : cases) {
        EXPECT_EQ(scale_premultiplied(c.colour, c.f), c.expected) << c.f;
    }
}

// c * 255 / a, rounded; opaque colours pass unchanged; channels above alpha
// saturate; fully transparent is 0. premul_from goes back.
TEST(Theme, PremultipliedToStraightAndBack) {
    struct Case {
        PremultipliedRgba colour;
        ImU32 straight;
    };
    // 30 * 255 / 204 is 37.5, so 38. With alpha 10, a channel of 56 would come to 1428 and stops
    // at 255. Alpha 0 is a case of its own, as it cannot be divided by.
    const Case cases[] = {
        {premul(30, 166, 99, 204), IM_COL32(38, 208, 124, 204)},
        {rgb_hex(0x26D07C), IM_COL32(0x26, 0xD0, 0x7C, 255)},
        {premul(0, 0, 0, 180), IM_COL32(0, 0, 0, 180)},
        {premul(38, 9, 9, 38), IM_COL32(255, 60, 60, 38)},
        {premul(56, 56, 56, 10), IM_COL32(255, 255, 255, 10)},
        {premul(0, 0, 0, 0), IM_COL32(0, 0, 0, 0)},
        {premul(10, 10, 10, 0), IM_COL32(0, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_straight(c.colour), c.straight)
            << int{c.colour.r} << "," << int{c.colour.g} << "," << int{c.colour.b} << ","
            << int{c.colour.a};
    }
    EXPECT_EQ(premul_from(ImVec4(1.0f, 0.5f, 0.0f, 0.5f)), premul(128, 64, 0, 128));
    // The panels take the accent as an ImVec4 and turn it back with premul_from, so the trip
    // through straight floats has to return the same bytes.
    EXPECT_EQ(premul_from(straight_vec4(premul(19, 104, 62, 128))), premul(19, 104, 62, 128));
}

TEST(Theme, DarkThemeOverrides) {
    ImGuiStyle style;
    apply_theme(style);
    auto u32 = [](const ImVec4& v) { return ImGui::ColorConvertFloat4ToU32(v); };
    EXPECT_EQ(u32(style.Colors[ImGuiCol_WindowBg]), to_straight(rgb_hex(0x1D252D)));
    EXPECT_EQ(u32(style.Colors[ImGuiCol_ChildBg]), to_straight(rgb_hex(0x1D252D)));
    EXPECT_EQ(u32(style.Colors[ImGuiCol_Text]), to_straight(rgb_hex(0x919D9D)));
    EXPECT_EQ(u32(style.Colors[ImGuiCol_TextSelectedBg]), to_straight(rgb_hex(0x26D07C)));
    EXPECT_EQ(u32(style.Colors[ImGuiCol_Header]), to_straight(rgb_hex(0x26D07C)));
}

TEST(UiText, EmojiBecomeTheirStandIns) {
    // EE 80 84 is U+E004, a private-use character. It fits a 16-bit ImWchar, which the emoji,
    // above U+FFFF, does not.
    EXPECT_EQ(ui_text("📊 ADV"), "\xEE\x80\x84 ADV");
    EXPECT_EQ(ui_text("📡 Transmisión"), "\xEE\x80\x85 Transmisión");
    EXPECT_EQ(ui_text("⚠️ ERROR"), "⚠️ ERROR");  // BMP characters stay
    EXPECT_EQ(ui_text("🎹 key"), "🎹 key");                // no baked glyph: unchanged
    // F0 opens a four-byte character, but three bytes are there. The cut sequence must come back
    // unchanged.
    EXPECT_EQ(ui_text(std::string("ab\xF0\x9F\x93", 5)), std::string("ab\xF0\x9F\x93", 5));
}

class FontsTest : public ::testing::Test {
  protected:
    // context_ is built before SetUp runs, so GetIO finds a current context. A failed ASSERT here
    // skips the test body, which would otherwise look up fonts that were not registered.
    void SetUp() override { ASSERT_TRUE(register_fonts(*ImGui::GetIO().Fonts)); }
    test::HeadlessImGui context_{ImVec2(960.0f, 720.0f), false};
};

// Every character of the text (after ui_text) has a glyph of its own in the font.
::testing::AssertionResult covers(ImFont* font, const std::string& text) {
    if (!font) return ::testing::AssertionFailure() << "font missing";
    const std::string shown = ui_text(text);
    const char* p = shown.c_str();
    const char* end = p + shown.size();
    while (p < end) {
        unsigned int c = 0;
        // The return value is the number of bytes read, so p moves by whole characters.
        // FindGlyphNoFallback gives null for an absent glyph, where FindGlyph would return the
        // fallback glyph and hide the gap.
        p += ImTextCharFromUtf8(&c, p, end);
        if (!font->FindGlyphNoFallback(static_cast<ImWchar>(c))) {
            return ::testing::AssertionFailure()
                   << "no glyph U+" << std::hex << c << " in \"" << text << "\"";
        }
    }
    return ::testing::AssertionSuccess();
}

TEST_F(FontsTest, EverySizeIsBaked) {
    for (float s : {9, 10, 11, 12, 13, 14, 16, 18, 22}) {
        ImFont* f = get_font(FontFamily::Default, s);
        ASSERT_NE(f, nullptr) << s;
        EXPECT_FLOAT_EQ(f->FontSize, s);
    }
    for (float s : {11, 12, 17, 22})
        EXPECT_NE(get_font(FontFamily::HelveticaBold, s), nullptr) << s;
    EXPECT_NE(get_font(FontFamily::DsDigital, 28), nullptr);
    // An unbaked size gives null and not the nearest baked one, so a new size has to be added to
    // the bake before get_font can return it.
    EXPECT_EQ(get_font(FontFamily::Default, 15), nullptr);
    // ImGui uses the atlas's first font as its default while io.FontDefault is unset, so the order
    // of registration decides how text outside a FontScope looks.
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0], get_font(FontFamily::Default, 13));
}

TEST_F(FontsTest, CaptionsRenderWithoutMissingGlyphs) {
    // Captions are spelled with their emoji, as in the drawing code, and covers() runs them
    // through ui_text. A missing glyph raises no error at run time, so a caption with a new symbol
    // belongs in this list.
    const char* captions[] = {
        "📊 Dynamics Processor",
        "📊 ADV",
        "📡 Transmisión",
        "🎤 Entrada",
        "🎧 Codificación",
        "📂 Buscar .txt",
        "📄 titles.txt",
        "● Icecast",
        "○ Shoutcast",
        " ⏼ POWER: ON ",
        " ⏽ POWER: OFF  ",
        "Códec:",
        "Conexión exitosa, en vivo.",
        "Dirección inválida",
        "Servidor rechazó la conexión",
        "⚠️ ERROR: ENTRADA SILENCIOSA (Verificar Permisos de Micrófono)",
        "Device: 48000Hz 2ch → Output",
        "Detectando hardware de audio...",
        "No se pudo leer la contraseña guardada; escríbela de nuevo.",
        "📄 titles.txt ✕",
    };
    for (float s : {10, 11, 13, 14, 16}) {
        for (const char* c : captions) EXPECT_TRUE(covers(get_font(FontFamily::Default, s), c));
    }
    EXPECT_TRUE(covers(get_font(FontFamily::HelveticaBold, 22), "PROFESSIONAL AUDIO ENCODER"));
    EXPECT_TRUE(covers(get_font(FontFamily::HelveticaBold, 17), "START TRANSMISSION"));
    EXPECT_TRUE(
        covers(get_font(FontFamily::DsDigital, 28), "ON AIR 00:12:34 STANDBY LINKING ALARM"));
}

// ImGui, handed a font file, copies it whole unless the atlas owns it, once
// for every size baked: the bake must make no allocation of a font file's
// size, and the baked atlas keeps nothing it was baked from.
TEST(FontFiles, AreBakedWithoutACopyAndNotKeptAfterwards) {
    // A context of its own, not the fixture: FontsTest bakes in SetUp, before a recording
    // allocator could be put in place.
    test::HeadlessImGui context(ImVec2(960.0f, 720.0f), false);
    std::vector<size_t> allocations;
    ImGuiMemAllocFunc alloc = nullptr;
    ImGuiMemFreeFunc free_fn = nullptr;
    void* user_data = nullptr;
    ImGui::GetAllocatorFunctions(&alloc, &free_fn, &user_data);
    // ImGui takes plain function pointers, so the lambdas capture nothing and the list travels as
    // user data. The vector grows through std::allocator and not through ImGui, so recording an
    // allocation does not call back into this function.
    ImGui::SetAllocatorFunctions(
        [](size_t size, void* sizes) {
            static_cast<std::vector<size_t>*>(sizes)->push_back(size);
            return std::malloc(size);
        },
        [](void* p, void*) { std::free(p); }, &allocations);
    const bool registered = register_fonts(*ImGui::GetIO().Fonts);
    // Restored before the first ASSERT, since a failing one returns at once and `allocations` is
    // destroyed ahead of the context. Blocks made during the bake are freed later by the restored
    // functions, which fits as long as those use malloc and free, as ImGui's defaults do.
    ImGui::SetAllocatorFunctions(alloc, free_fn, user_data);
    ASSERT_TRUE(registered);
    // With an empty list the zero counts below would pass without testing anything.
    ASSERT_FALSE(allocations.empty());
    for (Asset font :
         {Asset::DejaVuSans, Asset::Symbola, Asset::LiberationSansBold, Asset::Dseg14Classic}) {
        // A copy shows as an allocation of exactly the file's size, which is what ImGui requests
        // when it duplicates font data.
        const size_t file_size = embedded_asset(font).size();
        EXPECT_EQ(std::count(allocations.begin(), allocations.end(), file_size), 0) << file_size;
    }
    EXPECT_TRUE(ImGui::GetIO().Fonts->ConfigData.empty());
    EXPECT_NE(get_font(FontFamily::Default, 13), nullptr);
}

// The editors' narrow combo faces, in the program's own font and padding:
// every face they can show fits beside the arrow mark.
TEST_F(FontsTest, EditorComboFacesFitBesideTheirArrowMark) {
    apply_theme(ImGui::GetStyle());
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const float height = 13.0f + 2.0f * padding.y;
    struct Case {
        float width;
        std::vector<std::string> faces;
    };
    const Case cases[] = {
        {70.0f, {"32 kbps", "64 kbps", "96 kbps", "128 kbps", "192 kbps", "256 kbps", "320 kbps"}},
        {70.0f, {"44100", "48000"}},
        {80.0f, {"twoloop", "fast"}},
    };
    for (const Case& c : cases) {
        const ImVec2 min(100.0f, 50.0f);
        const ComboFace layout =
            combo_face_layout(min, ImVec2(min.x + c.width, min.y + height), padding);
        const float room = layout.text_max_x - (min.x + padding.x);
        for (const std::string& face : c.faces) {
            EXPECT_LE(text_size(FontFamily::Default, 13.0f, face).x, room) << face;
        }
        // The mark sits inside the frame, right of the text, and is small.
        EXPECT_GT(layout.mark[0].x, layout.text_max_x);
        EXPECT_LT(layout.mark[1].x, min.x + c.width);
        EXPECT_LT(layout.mark[1].x - layout.mark[0].x, height);
        EXPECT_GT(layout.mark[2].y, layout.mark[0].y);  // pointing down
    }
}

TEST_F(FontsTest, EmojiArePaintedAndTheVariationSelectorTakesNoSpace) {
    ImFont* font = get_font(FontFamily::Default, 16);
    ASSERT_NE(font, nullptr);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
    for (ImWchar stand_in = 0xE000; stand_in <= 0xE005; ++stand_in) {
        const ImFontGlyph* g = font->FindGlyphNoFallback(stand_in);
        ASSERT_NE(g, nullptr);
        EXPECT_GT(g->AdvanceX, 8.0f);
        // Inside the line, and with ink in its atlas rectangle.
        EXPECT_GE(g->Y0, 0.0f);
        EXPECT_LE(g->Y1, font->FontSize + 4.0f);
        int ink = 0;
        // U and V run from 0 to 1 across the atlas, so multiplying by its size gives the glyph's
        // pixel rectangle. Coverage of 32 or less does not count as ink, so a glyph that has an
        // advance but is blank fails.
        for (int y = static_cast<int>(g->V0 * height); y < static_cast<int>(g->V1 * height); ++y) {
            for (int x = static_cast<int>(g->U0 * width); x < static_cast<int>(g->U1 * width);
                 ++x) {
                ink += pixels[y * width + x] > 32;
            }
        }
        EXPECT_GT(ink, 10) << std::hex << stand_in;
    }
    const ImFontGlyph* vs = font->FindGlyphNoFallback(0xFE0F);
    ASSERT_NE(vs, nullptr);
    // "⚠️" holds U+FE0F after the sign. An invisible glyph of zero width keeps it from showing as
    // the fallback character or pushing the next letter aside.
    EXPECT_FALSE(vs->Visible);
    EXPECT_EQ(vs->AdvanceX, 0.0f);
}

// Glow colours go to the painter as written, between a switch to
// premultiplied blending and a reset, with anti-aliasing off; without a
// renderer callback they fall back to straight alpha and nothing is added.
TEST(Theme, GlowColoursUsePremultipliedBlendingWhenTheRendererOffersIt) {
    const PremultipliedRgba glow{38, 208, 124, 40};
    for (bool with_callback : {false, true}) {
        SCOPED_TRACE(with_callback ? "renderer callback" : "headless");
        // Without captures the lambda converts to a function pointer, and that address identifies
        // the switch among the recorded commands. The test counts those, so the body can stay
        // empty.
        const ImDrawCallback switch_blend = [](const ImDrawList*, const ImDrawCmd*) {};
        set_premultiplied_blend_callback(with_callback ? switch_blend : nullptr);
        ImU32 drawn = 0;
        ImDrawListFlags flags_before = 0, flags_inside = 0, flags_after = 0;
        ImDrawList* list = nullptr;
        test::ImGuiHarness ui([&] {
            list = ImGui::GetWindowDrawList();
            flags_before = list->Flags;
            {
                // The inner block matters: PremultipliedBlend puts the flags back when it is
                // destroyed, so flags_after must be read past the brace.
                PremultipliedBlend blend(list);
                drawn = blend.colour(glow);
                list->AddRectFilled(ImVec2(10, 10), ImVec2(50, 30), drawn, 4.0f);
                flags_inside = list->Flags;
            }
            flags_after = list->Flags;
        });
        ui.frame();
        int switches = 0, resets = 0;
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.UserCallback == switch_blend) ++switches;
            if (cmd.UserCallback == ImDrawCallback_ResetRenderState) ++resets;
        }
        if (with_callback) {
            EXPECT_EQ(drawn, IM_COL32(38, 208, 124, 40));
            // ImGui's anti-aliased fills add a fringe whose vertices keep the colour at alpha 0.
            // Premultiplied blending would still add that colour in full, leaving a bright rim, so
            // the flag has to be off.
            EXPECT_EQ(flags_inside & ImDrawListFlags_AntiAliasedFill, 0);
            EXPECT_EQ(switches, 1);
            EXPECT_EQ(resets, 1);
        } else {
            EXPECT_EQ(drawn, ImGui::GetColorU32(to_straight(glow)));
            EXPECT_EQ(switches + resets, 0);
        }
        EXPECT_EQ(flags_after, flags_before);
    }
    // The callback outlives the test, and the last round leaves it set; later tests would then
    // draw with it.
    set_premultiplied_blend_callback(nullptr);
}

}  // namespace
}  // namespace kestrova
