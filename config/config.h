// The operator's persisted settings and their JSON file.
//
// Thread safety: only the interface thread loads and saves; the records are
// plain values copied freely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

class SecretStore;

// The file's text: one JSON object, keys in declared order, two-space indent,
// no newline after the final brace. The password is written as given (callers
// protect it first). Never throws for any record: invalid UTF-8 in texts is
// replaced by U+FFFD and non-finite floats by their field's default, so the
// result always reads back.
std::string format_settings(const AppConfig& config);

// Reads the text of a settings file; nothing when it is rejected. The password
// is returned as stored. Never throws.
std::optional<AppConfig> parse_settings(std::string_view text);

// load_settings and save_settings on an explicit file and secret store.
// save_settings_to replaces the file atomically (temporary file in the same
// folder, flushed to disk, renamed over the old one) and leaves the old file
// untouched on any failure; it returns whether the file was replaced. A
// password that cannot be protected is never written: the save fails instead.
std::optional<AppConfig> load_settings_from(const std::filesystem::path& path,
                                            SecretStore& secrets);
bool save_settings_to(const std::filesystem::path& path, const AppConfig& config,
                      SecretStore& secrets);

// <config folder>/KestrovaEncoder/settings.json, creating the folder (failures
// ignored); the config folder is $XDG_CONFIG_HOME if absolute, else
// $HOME/.config. The bare "settings.json" when neither is known.
std::filesystem::path get_config_path();

// Nothing when the file is missing, unreadable or rejected. The password comes
// back in plain text; a stored value that does not unprotect is taken as the
// password itself.
std::optional<AppConfig> load_settings();

// Replaces the file; failures are silent.
void save_settings(const AppConfig& config);

}  // namespace kestrova
