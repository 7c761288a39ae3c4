// Locating, reading and replacing the settings file.
//
// The file is replaced through a temporary file in the same folder that is
// flushed to disk and then renamed over the old one, so a crash, a full disk
// or any other failure leaves either the old file or the new one, never a
// truncated mix. Failures to save are silent by design: the running program
// keeps its settings and the next change tries again. The one line written
// here says that a rejected file was set aside.
#include "config/config.h"

#include <string>
#include <system_error>

#include "config/secret_store.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/user_dirs.h"

namespace kestrova {
namespace {

// Far beyond any settings file; stops a misplaced huge file from being read.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

// Rejected files kept side by side before the oldest name is reused.
constexpr int kMaxRejectedCopies = 20;

}  // namespace

// A nonce and an authentication tag are 24 + 16 bytes with the sodium store,
// far more with the Windows one.
bool looks_protected(std::string_view value) {
    constexpr std::size_t kMinBytes = 40;
    const std::optional<std::string> bytes = base64_decode(value);
    return bytes && bytes->size() >= kMinBytes;
}

bool keep_rejected_file(const std::filesystem::path& path, const std::string& text,
                        const std::string& why) {
    // Named as paths, not as text: the settings folder may hold any letter.
    std::filesystem::path base = path;
    base += ".rejected";
    std::filesystem::path kept = base;
    for (int n = 2; n <= kMaxRejectedCopies; ++n) {
        std::error_code ec;
        if (!std::filesystem::exists(kept, ec) && !ec) break;
        if (read_regular_file(kept, kMaxFileBytes) == text) return true;
        kept = base;
        kept += "-" + std::to_string(n);
    }
    if (!replace_file(kept, text)) return false;
    write_standard_error("[Settings] " + path_to_utf8(path) + " was rejected (" + why +
                         "); kept as " + path_to_utf8(kept) + "\n");
    return true;
}

std::string default_aac_coder() {
    return "twoloop";
}

std::filesystem::path get_config_path() {
    auto base = user_config_dir();
    if (!base) return "settings.json";
    std::filesystem::path folder = *base / "KestrovaEncoder";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return folder / "settings.json";
}

SettingsFile::SettingsFile(std::filesystem::path path, std::unique_ptr<SecretStore> secrets)
    : path_(std::move(path)), owned_secrets_(std::move(secrets)), secrets_(*owned_secrets_) {}

SettingsFile::SettingsFile(std::filesystem::path path, SecretStore& secrets)
    : path_(std::move(path)), secrets_(secrets) {}

SettingsFile::~SettingsFile() = default;

LoadedSettings SettingsFile::load() {
    rejected_text_.reset();
    kept_password_.reset();
    try {
        std::optional<std::string> text = read_regular_file(path_, kMaxFileBytes);
        if (!text) return {};
        std::string why;
        std::optional<AppConfig> config = parse_settings(*text, &why);
        if (!config) {
            rejected_text_ = std::move(*text);
            rejected_why_ = std::move(why);
            LoadedSettings rejected;
            rejected.rejected = true;
            return rejected;
        }
        LoadedSettings loaded;
        std::string& password = config->server.password;
        if (auto plain = secrets_.unprotect(password)) {
            password = std::move(*plain);
        } else if (looks_protected(password)) {
            // Garbage as a password would fail the login and, saved again,
            // be protected for good: keep the stored text, start empty.
            kept_password_ = std::move(password);
            password.clear();
            loaded.password_unreadable = true;
        }  // else a password kept in plain text
        loaded.config = std::move(config);
        return loaded;
    } catch (...) {
        return {};
    }
}

bool SettingsFile::save(const AppConfig& config) {
    try {
        std::error_code ec;
        if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
        if (rejected_text_ && !keep_rejected()) return false;
        AppConfig on_disk = config;
        std::string& password = on_disk.server.password;
        if (kept_password_ && password.empty()) {
            password = *kept_password_;
        } else {
            kept_password_.reset();
            password = secrets_.protect(password).value_or(std::string());
        }
        return replace_file(path_, format_settings(on_disk));
    } catch (...) {
        return false;
    }
}

bool SettingsFile::keep_rejected() {
    if (!keep_rejected_file(path_, *rejected_text_, rejected_why_)) return false;
    rejected_text_.reset();
    return true;
}

std::optional<AppConfig> load_settings_from(const std::filesystem::path& path,
                                            SecretStore& secrets) {
    return SettingsFile(path, secrets).load().config;
}

bool save_settings_to(const std::filesystem::path& path, const AppConfig& config,
                      SecretStore& secrets) {
    return SettingsFile(path, secrets).save(config);
}

std::optional<AppConfig> load_settings() {
    try {
        return SettingsFile(get_config_path(), make_user_secret_store()).load().config;
    } catch (...) {
        return std::nullopt;
    }
}

void save_settings(const AppConfig& config) {
    try {
        SettingsFile(get_config_path(), make_user_secret_store()).save(config);
    } catch (...) {
    }
}

}  // namespace kestrova
