// Secret protection with libsodium: XSalsa20-Poly1305 (crypto_secretbox) under
// a random per-user key kept in a file of its own.
//
// Stored form: Base64 (standard alphabet, padded) of nonce || ciphertext, a
// fresh random nonce for every protect. The key file is created owner-only
// (0600) under a temporary name and then linked into place, so the key is
// never visible half written or with wider permissions, and two programs
// racing on the first save end up sharing one key.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "config/secret_store.h"
#include "platform/posix_io.h"
#include "platform/text.h"
#include "platform/user_dirs.h"

namespace kestrova {
namespace {

constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kMacBytes = crypto_secretbox_MACBYTES;

bool sodium_ready() {
    // sodium_init is safe to repeat, but once is enough.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Key bytes, wiped when they go out of scope.
struct Key {
    std::array<unsigned char, kKeyBytes> bytes{};
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

// True when `path` holds a well-formed key (a regular file of exactly the key
// size, not a symbolic link).
bool read_key(const std::filesystem::path& path, Key& key) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    Key read;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              st.st_size == static_cast<off_t>(kKeyBytes) &&
              posix::read_exact(fd, read.bytes.data(), read.bytes.size());
    ::close(fd);
    if (ok) key.bytes = read.bytes;
    return ok;
}

// Creates a new key at `path`. If another key appeared there meanwhile, that
// one is used; a malformed file in its place is replaced.
bool create_key(const std::filesystem::path& path, Key& key) {
    std::filesystem::path folder = path.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    ::mkdir(folder.c_str(), 0700);  // owner-only when we create it; may exist

    std::string temp = (folder / ".secret.key.XXXXXX").string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return false;
    randombytes_buf(key.bytes.data(), key.bytes.size());
    bool ok = ::fchmod(fd, 0600) == 0 && posix::write_all(fd, key.bytes.data(), key.bytes.size()) &&
              ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    if (::link(temp.c_str(), path.c_str()) == 0) {
        ::unlink(temp.c_str());
        return true;
    }
    if (errno == EEXIST && read_key(path, key)) {
        ::unlink(temp.c_str());
        return true;
    }
    // Malformed key in the way, or a file system without hard links: the new
    // key (still in `key`) replaces it.
    if (::rename(temp.c_str(), path.c_str()) == 0) return true;
    ::unlink(temp.c_str());
    return false;
}

class KeyFileSecretStore final : public SecretStore {
  public:
    explicit KeyFileSecretStore(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

    std::optional<std::string> protect(std::string_view plain) override {
        if (key_file_.empty() || !sodium_ready()) return std::nullopt;
        Key key;
        if (!read_key(key_file_, key) && !create_key(key_file_, key)) return std::nullopt;

        std::vector<unsigned char> blob(kNonceBytes + kMacBytes + plain.size());
        unsigned char* nonce = blob.data();
        randombytes_buf(nonce, kNonceBytes);
        if (crypto_secretbox_easy(blob.data() + kNonceBytes,
                                  reinterpret_cast<const unsigned char*>(plain.data()),
                                  plain.size(), nonce, key.bytes.data()) != 0) {
            return std::nullopt;
        }
        return base64_encode(
            std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
    }

    std::optional<std::string> unprotect(std::string_view stored) override {
        if (key_file_.empty() || !sodium_ready()) return std::nullopt;
        std::optional<std::string> decoded = base64_decode(stored);
        if (!decoded || decoded->size() < kNonceBytes + kMacBytes) return std::nullopt;
        const auto* blob = reinterpret_cast<const unsigned char*>(decoded->data());
        const std::size_t blob_size = decoded->size();
        Key key;
        if (!read_key(key_file_, key)) return std::nullopt;
        std::string plain(blob_size - kNonceBytes - kMacBytes, '\0');
        if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                       blob + kNonceBytes, blob_size - kNonceBytes, blob,
                                       key.bytes.data()) != 0) {
            return std::nullopt;
        }
        return plain;
    }

  private:
    std::filesystem::path key_file_;
};

}  // namespace

std::unique_ptr<SecretStore> make_key_file_secret_store(std::filesystem::path key_file) {
    return std::make_unique<KeyFileSecretStore>(std::move(key_file));
}

std::optional<std::filesystem::path> get_secret_key_path() {
    auto base = user_data_dir();
    if (!base) return std::nullopt;
    return *base / "KestrovaEncoder" / "secret.key";
}

std::unique_ptr<SecretStore> make_user_secret_store() {
    return make_key_file_secret_store(get_secret_key_path().value_or(std::filesystem::path{}));
}

}  // namespace kestrova
