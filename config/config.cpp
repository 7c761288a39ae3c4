// Locating, reading and replacing the settings file.
//
// The file is replaced through a temporary file in the same folder that is
// flushed to disk and then renamed over the old one, so a crash, a full disk
// or any other failure leaves either the old file or the new one, never a
// truncated mix. Every failure here is silent by design: the running program
// keeps its settings and the next change tries again.
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "config/secret_store.h"
#include "config/user_dirs.h"

namespace kestrova {
namespace {

// Far beyond any settings file; stops a misplaced huge file from being read.
constexpr off_t kMaxFileBytes = 16 * 1024 * 1024;

std::optional<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool replace_file(std::filesystem::path target, std::string_view text) {
    // Write through a symbolic link instead of replacing the link itself.
    std::error_code ec;
    if (std::filesystem::is_symlink(target, ec)) {
        std::filesystem::path resolved = std::filesystem::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }
    std::filesystem::path folder = target.parent_path();
    std::string temp = ((folder.empty() ? std::filesystem::path(".") : folder) /
                        ("." + target.filename().string() + ".XXXXXX"))
                           .string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write_all(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace

std::string default_aac_coder() {
    return "twoloop";
}

std::filesystem::path get_config_path() {
    auto base = detail::xdg_base_dir("XDG_CONFIG_HOME", ".config");
    if (!base) return "settings.json";
    std::filesystem::path folder = *base / "KestrovaEncoder";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return folder / "settings.json";
}

std::optional<AppConfig> load_settings_from(const std::filesystem::path& path,
                                            SecretStore& secrets) {
    try {
        std::optional<std::string> text = read_file(path);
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
