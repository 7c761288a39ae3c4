// The operator's persisted settings and their JSON file.
//
// Thread safety: only the interface thread loads and saves; the records are
// plain values copied freely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrova {

enum class AudioCodec { Mp3, Aac, Ac3, Ac3Plus, Opus };
enum class ServerType { Icecast, Shoutcast };

std::string default_aac_coder();

struct ServerConfig {
    ServerType server_type = ServerType::Icecast;
    std::string ip = "localhost";
    std::string port = "8000";
    std::string mountpoint = "/live";
    std::string username = "source";
    std::string password = "quillfox907";

    bool operator==(const ServerConfig&) const = default;
};

struct EncoderSettings {
    uint32_t bitrate = 128;  // kbit/s
    uint64_t channels = 2;   // 1 gives mono output, anything else stereo
    uint32_t sample_rate = 48000;
    uint32_t mp3_quality = 0;
    std::string aac_coder = default_aac_coder();
    uint32_t aac_cutoff = 18000;  // Hz
    bool opus_vbr = true;

    bool operator==(const EncoderSettings&) const = default;
};

struct AppConfig {
    AudioCodec selected_codec = AudioCodec::Opus;
    ServerConfig server;
    EncoderSettings encoder;
    std::string selected_audio_device;
    std::optional<std::string> metadata_file_path;
    bool limiter_enabled = false;
    float limiter_drive_db = 0.0f;
    float limiter_threshold_db = -1.0f;
    float limiter_attack_ms = 1.0f;
    float limiter_release_ms = 100.0f;

    bool operator==(const AppConfig&) const = default;
};

// <config folder>/KestrovaEncoder/settings.json, creating the folder; the bare
// "settings.json" when no configuration folder is known.
std::filesystem::path get_config_path();

// Nothing when the file is missing, unreadable or rejected.
std::optional<AppConfig> load_settings();

// Replaces the file; failures are silent.
void save_settings(const AppConfig& config);

}  // namespace kestrova
