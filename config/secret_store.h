// Protection of secrets kept at rest in the settings file.
//
// A SecretStore turns a secret into a text that is safe to write into the
// settings file, and back. Only the holder of the per-user key can reverse it,
// so a settings file copied to another account or machine does not reveal the
// secret. Each platform's protection sits behind this interface; the code above
// never sees its types.
//
// Thread safety: an instance is used by one thread at a time (the interface
// thread, which owns the settings file).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

class SecretStore {
  public:
    virtual ~SecretStore() = default;

    // The stored form of `plain` (Base64 text), or nothing when the secret
    // cannot be protected, e.g. no key exists and none can be created.
    virtual std::optional<std::string> protect(std::string_view plain) = 0;

    // The secret behind `stored`, or nothing when it is not a text this store
    // protected: not Base64, too short, made with another key, or no key.
    virtual std::optional<std::string> unprotect(std::string_view stored) = 0;
};

// Linux (secret_store_sodium.cpp): keeps a random 32-byte key in `key_file`, readable by its owner
// only and created by the first `protect`. `unprotect` never creates it. An empty path gives a
// store that can neither protect nor unprotect.
std::unique_ptr<SecretStore> make_key_file_secret_store(std::filesystem::path key_file);

// Linux: the current user's key file, the user data folder (platform/user_dirs.h)
// joined with KestrovaEncoder/secret.key; nothing when no folder is known.
std::optional<std::filesystem::path> get_secret_key_path();

// The store the settings file uses for the current user: the key file store
// on Linux, the data protection API bound to the user on Windows
// (secret_store_dpapi.cpp).
std::unique_ptr<SecretStore> make_user_secret_store();

}  // namespace kestrova
