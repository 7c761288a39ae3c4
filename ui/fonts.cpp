#include "ui/fonts.h"

#include <imgui.h>
#include <stb/stb_truetype.h>

#include <array>
#include <cmath>
#include <vector>

#include "platform/text.h"
#include "ui/embedded_assets.h"

namespace kestrova {
namespace {

// Point sizes the interface draws each family at.
constexpr std::array<float, 9> kDefaultSizes = {13, 9,  10, 11, 12,
                                                14, 16, 18, 22};  // 13 first: the base font
constexpr std::array<float, 4> kHelveticaSizes = {11, 12, 17, 22};
constexpr std::array<float, 1> kDigitalSizes = {28};

// Latin-1 plus exactly the symbols the captions use; the replacement
// character stands in for anything else a device name may hold.
constexpr ImWchar kDefaultRanges[] = {
    0x0020, 0x00FF,  // Basic Latin, Latin-1 (Spanish accents)
    0x2192, 0x2192,  // →
    0x23FC, 0x23FD,  // ⏼ ⏽
    0x25CB, 0x25CB,  // ○
    0x25CF, 0x25CF,  // ●
    0x26A0, 0x26A0,  // ⚠
    0x2715, 0x2715,  // ✕
    0xFFFD, 0xFFFD,  // replacement character
    0,
};
constexpr ImWchar kLatinRanges[] = {0x0020, 0x00FF, 0};
constexpr ImWchar kAsciiRanges[] = {0x0020, 0x007E, 0};

// Emoji above U+FFFF, baked under private-use code points.
struct EmojiGlyph {
    unsigned int codepoint;
    ImWchar stand_in;
};
constexpr EmojiGlyph kEmoji[] = {
    {0x1F3A4, 0xE000},  // 🎤
    {0x1F3A7, 0xE001},  // 🎧
    {0x1F4C2, 0xE002},  // 📂
    {0x1F4C4, 0xE003},  // 📄
    {0x1F4CA, 0xE004},  // 📊
    {0x1F4E1, 0xE005},  // 📡
};
constexpr ImWchar kVariationSelector16 = 0xFE0F;  // emoji presentation; draws nothing

struct BakedFont {
    FontFamily family;
    float size;
    ImFont* font;
};

// The fonts baked into the atlas that register_fonts() filled last.
struct Registry {
    ImFontAtlas* atlas = nullptr;
    std::vector<BakedFont> fonts;
};
Registry g_registry;

// ImGui copies the whole font file for every font it is handed (one per
// size) unless the atlas is to own the bytes, and the symbol font alone is
// megabytes. The files are therefore handed over as the atlas's own and taken
// back by drop_font_inputs before anything could free them: they live in the
// program image.
ImFont* add_font(ImFontAtlas& atlas, Asset asset, float size, const ImWchar* ranges, bool merge,
                 const char* name) {
    const auto data = embedded_asset(asset);
    if (data.empty()) return nullptr;
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = true;
    cfg.MergeMode = merge;
    snprintf(cfg.Name, sizeof(cfg.Name), "%s, %.0fpt", name, size);
    return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()),
                                      static_cast<int>(data.size()), size, &cfg, ranges);
}

// Takes the font files back from the atlas and drops every other input of
// the bake (sources, reserved rectangles), which the baked fonts no longer
// need. Before any Clear(): the atlas would free the files.
void drop_font_inputs(ImFontAtlas& atlas) {
    for (ImFontConfig& cfg : atlas.ConfigData) {
        for (Asset asset :
             {Asset::DejaVuSans, Asset::Symbola, Asset::LiberationSansBold, Asset::Dseg14Classic}) {
            if (cfg.FontData == embedded_asset(asset).data()) cfg.FontData = nullptr;
        }
    }
    atlas.ClearInputData();
}

bool give_up(ImFontAtlas& atlas) {
    drop_font_inputs(atlas);
    atlas.Clear();
    return false;
}

struct EmojiRect {
    int rect_index;
    ImFont* font;
    float scale;
    unsigned int codepoint;
    ImWchar stand_in;
};

}  // namespace

bool register_fonts(ImFontAtlas& atlas) {
    g_registry = Registry{};
    const auto symbola_data = embedded_asset(Asset::Symbola);
    stbtt_fontinfo symbola{};
    if (symbola_data.empty() ||
        !stbtt_InitFont(&symbola, symbola_data.data(),
                        stbtt_GetFontOffsetForIndex(symbola_data.data(), 0))) {
        return false;
    }

    std::vector<BakedFont> fonts;
    std::vector<EmojiRect> emoji_rects;
    for (float size : kDefaultSizes) {
        ImFont* font =
            add_font(atlas, Asset::DejaVuSans, size, kDefaultRanges, false, "DejaVu Sans");
        if (!font || !add_font(atlas, Asset::Symbola, size, kDefaultRanges, true, "Symbola")) {
            return give_up(atlas);
        }
        fonts.push_back({FontFamily::Default, size, font});
        const float scale = stbtt_ScaleForPixelHeight(&symbola, size);
        for (const EmojiGlyph& e : kEmoji) {
            int x0, y0, x1, y1, advance, lsb;
            stbtt_GetCodepointBitmapBox(&symbola, static_cast<int>(e.codepoint), scale, scale, &x0,
                                        &y0, &x1, &y1);
            stbtt_GetCodepointHMetrics(&symbola, static_cast<int>(e.codepoint), &advance, &lsb);
            const int index = atlas.AddCustomRectFontGlyph(
                font, e.stand_in, std::max(x1 - x0, 1), std::max(y1 - y0, 1),
                std::round(static_cast<float>(advance) * scale),
                ImVec2(static_cast<float>(x0), static_cast<float>(y0)));
            emoji_rects.push_back({index, font, scale, e.codepoint, e.stand_in});
        }
    }
    for (float size : kHelveticaSizes) {
        ImFont* font =
            add_font(atlas, Asset::LiberationSansBold, size, kLatinRanges, false, "Helvetica-Bold");
        if (!font) return give_up(atlas);
        fonts.push_back({FontFamily::HelveticaBold, size, font});
    }
    for (float size : kDigitalSizes) {
        ImFont* font =
            add_font(atlas, Asset::Dseg14Classic, size, kAsciiRanges, false, "DS-Digital");
        if (!font) return give_up(atlas);
        fonts.push_back({FontFamily::DsDigital, size, font});
    }
    if (!atlas.Build()) return give_up(atlas);

    // Paint the emoji into their reserved rectangles. The glyph offsets were
    // given relative to the baseline; ImGui places glyphs from the line top.
    unsigned char* pixels = nullptr;
    int tex_width = 0, tex_height = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &tex_width, &tex_height);
    for (const EmojiRect& e : emoji_rects) {
        const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(e.rect_index);
        stbtt_MakeCodepointBitmap(&symbola, pixels + r->Y * tex_width + r->X, r->Width, r->Height,
                                  tex_width, e.scale, e.scale, static_cast<int>(e.codepoint));
        auto* glyph = const_cast<ImFontGlyph*>(e.font->FindGlyphNoFallback(e.stand_in));
        if (glyph) {
            glyph->Y0 += e.font->Ascent;
            glyph->Y1 += e.font->Ascent;
        }
    }
    for (const BakedFont& f : fonts) {
        if (f.family != FontFamily::Default) continue;
        f.font->AddGlyph(nullptr, kVariationSelector16, 0, 0, 0, 0, 0, 0, 0, 0, 0.0f);
        f.font->BuildLookupTable();
    }
    drop_font_inputs(atlas);

    g_registry.atlas = &atlas;
    g_registry.fonts = std::move(fonts);
    return true;
}

ImFont* get_font(FontFamily family, float size_pt) {
    if (!g_registry.atlas || ImGui::GetCurrentContext() == nullptr ||
        ImGui::GetIO().Fonts != g_registry.atlas) {
        return nullptr;
    }
    for (const BakedFont& f : g_registry.fonts) {
        if (f.family != family || std::fabs(f.size - size_pt) >= 0.01f) continue;
        // A context made after the registering one may own a new atlas at the
        // same address; only hand out fonts that this atlas really holds.
        return g_registry.atlas->Fonts.contains(f.font) ? f.font : nullptr;
    }
    return nullptr;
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

std::string ui_text(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        if (utf8_sequence_length(utf8, i) == 4) {
            const char32_t cp = utf8_code_point(utf8, i, 4);
            bool replaced = false;
            for (const EmojiGlyph& e : kEmoji) {
                if (e.codepoint != cp) continue;
                out += static_cast<char>(0xE0 | (e.stand_in >> 12));
                out += static_cast<char>(0x80 | ((e.stand_in >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (e.stand_in & 0x3F));
                replaced = true;
                break;
            }
            if (replaced) {
                i += 4;
                continue;
            }
        }
        out += utf8[i];
        ++i;
    }
    return out;
}

}  // namespace kestrova
