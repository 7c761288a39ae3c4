// The operator's persisted settings and their JSON file.
//
// Thread safety: only the interface thread loads and saves; the records are
// plain values copied freely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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

// Reads the text of a settings file; nothing when it is rejected, and then,
// when `why` is given, the reason in a few words ("missing key
// \"server.password\""). The password is returned as stored. Never throws.
std::optional<AppConfig> parse_settings(std::string_view text, std::string* why = nullptr);

// Keeps `text`, the content of `path` that could not be used, beside it as
// "<path>.rejected" (or "-2", "-3"... when taken) and writes one line naming
// `why` to standard error. A copy that already holds the same text counts as
// kept (the same broken file read at every start is kept once). Whether the
// text is kept.
bool keep_rejected_file(const std::filesystem::path& path, const std::string& text,
                        const std::string& why);

// Whether a stored secret looks like one protected by some key: padded
// Base64 of at least a nonce and a tag. A secret typed by a person
// practically never does.
bool looks_protected(std::string_view value);

// What loading a settings file gave.
struct LoadedSettings {
    std::optional<AppConfig> config;  // nothing when there is no usable file
    // The file holds a protected password that does not unprotect here (a
    // lost or different key): `config` has an empty password instead, and the
    // operator has to type it again.
    bool password_unreadable = false;
    // The file was there but could not be used: `config` is empty, and the
    // file is kept aside at the first save.
    bool rejected = false;

    LoadedSettings() = default;
    LoadedSettings(std::optional<AppConfig> loaded) : config(std::move(loaded)) {}
    LoadedSettings(AppConfig loaded) : config(std::move(loaded)) {}
};

// One settings file with the secret store of its password, remembering what
// loading found so that saving never destroys what the operator had:
// - a file that was rejected is kept beside it, as "<name>.rejected" (or
//   "<name>.rejected-2", ... when that exists), with one line on standard
//   error saying why, before the first save writes over it;
// - a stored password that does not unprotect stays in the file, as stored,
//   until a save carries a non-empty password (the operator typed one);
// - a password that cannot be protected (no usable data folder) is left out,
//   written as an empty text, never in the clear; everything else is saved.
// Saves replace the file atomically (temporary file in the same folder,
// flushed to disk, renamed over the old one) and leave the old file
// untouched on any failure.
//
// Thread safety: one thread at a time; load, then save from any one thread
// that the loading thread handed the object to.
class SettingsFile {
  public:
    SettingsFile(std::filesystem::path path, std::unique_ptr<SecretStore> secrets);
    // Uses `secrets` without owning it; it must outlive this object.
    SettingsFile(std::filesystem::path path, SecretStore& secrets);
    ~SettingsFile();
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    LoadedSettings load();
    // Whether the file was replaced.
    bool save(const AppConfig& config);

    const std::filesystem::path& path() const { return path_; }

  private:
    bool keep_rejected();

    std::filesystem::path path_;
    std::unique_ptr<SecretStore> owned_secrets_;
    SecretStore& secrets_;
    std::optional<std::string> rejected_text_;  // to keep before the next save
    std::string rejected_why_;
    std::optional<std::string> kept_password_;  // stored form that did not unprotect
};

// One load or one save of an explicit file with a secret store, as a fresh
// SettingsFile does them.
std::optional<AppConfig> load_settings_from(const std::filesystem::path& path,
                                            SecretStore& secrets);
bool save_settings_to(const std::filesystem::path& path, const AppConfig& config,
                      SecretStore& secrets);

// <config folder>/KestrovaEncoder/settings.json, creating the folder (failures
// ignored); the config folder is $XDG_CONFIG_HOME if absolute, else
// $HOME/.config. The bare "settings.json" when neither is known.
std::filesystem::path get_config_path();

// Nothing when the file is missing, unreadable or rejected. The password comes
// back in plain text; a stored value that is not a protected text is taken as
// the password itself, one that is but does not unprotect gives an empty one.
std::optional<AppConfig> load_settings();

// Replaces the file; failures are silent.
void save_settings(const AppConfig& config);

}  // namespace kestrova
