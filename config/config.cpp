// Locating, reading and replacing the settings file.
//
// The file is replaced through a temporary file in the same folder that is
// flushed to disk and then renamed over the old one, so a crash, a full disk
// or any other failure leaves either the old file or the new one, never a
// truncated mix. Every failure here is silent by design: the running program
// keeps its settings and the next change tries again.
#include "config/config.h"

#include <system_error>

#include "config/secret_store.h"
#include "platform/files.h"
#include "platform/user_dirs.h"

namespace kestrova {
namespace {

// Far beyond any settings file; stops a misplaced huge file from being read.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

}  // namespace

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

std::optional<AppConfig> load_settings_from(const std::filesystem::path& path,
                                            SecretStore& secrets) {
    try {
        std::optional<std::string> text = read_regular_file(path, kMaxFileBytes);
        if (!text) return std::nullopt;
        std::optional<AppConfig> config = parse_settings(*text);
        if (!config) return std::nullopt;
        // A value that does not unprotect is a password kept in plain text.
        if (auto plain = secrets.unprotect(config->server.password)) {
            config->server.password = std::move(*plain);
        }
        return config;
    } catch (...) {
        return std::nullopt;
    }
}

bool save_settings_to(const std::filesystem::path& path, const AppConfig& config,
                      SecretStore& secrets) {
    try {
        std::optional<std::string> stored = secrets.protect(config.server.password);
        if (!stored) return false;
        AppConfig on_disk = config;
        on_disk.server.password = std::move(*stored);
        return replace_file(path, format_settings(on_disk));
    } catch (...) {
        return false;
    }
}

std::optional<AppConfig> load_settings() {
    try {
        return load_settings_from(get_config_path(), *make_user_secret_store());
    } catch (...) {
        return std::nullopt;
    }
}

void save_settings(const AppConfig& config) {
    try {
        save_settings_to(get_config_path(), config, *make_user_secret_store());
    } catch (...) {
    }
}

}  // namespace kestrova
