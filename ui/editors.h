// Editors of the server and encoder settings, drawn inside their cards of
// the central area. Every control is bound to its field of KestrovaApp;
// nothing is validated and nothing is ever disabled.
//
// Thread safety: interface thread only, inside a frame.
#pragma once

#include <imgui.h>

#include <string_view>

#include "config/config.h"

namespace kestrova {

struct KestrovaApp;

// Shown on the codec combo box and in its list.
std::string_view codec_label(AudioCodec codec);

// The codec list, in the order the operator sees it.
inline constexpr AudioCodec kCodecChoices[] = {AudioCodec::Opus, AudioCodec::Aac, AudioCodec::Mp3,
                                               AudioCodec::Ac3, AudioCodec::Ac3Plus};
inline constexpr unsigned kBitrateChoices[] = {32, 64, 96, 128, 192, 256, 320};
inline constexpr unsigned kSampleRateChoices[] = {44100, 48000};

void draw_server_editor(KestrovaApp& app, const ImVec4& accent);
void draw_encoder_editor(KestrovaApp& app, const ImVec4& accent);

}  // namespace kestrova
