// Secret protection on Windows with the data protection API, bound to the
// current user: CryptProtectData / CryptUnprotectData without extra entropy
// and without any prompt. The system keeps the key with the user's profile,
// so there is no key file; a settings file copied to another account or
// machine does not unprotect there.
//
// Stored form: Base64 (standard alphabet, padded) of the protected blob as
// CryptProtectData returns it.
// windows.h first: the other system headers need its types.
// clang-format off
#include <windows.h>
// clang-format on
#include <wincrypt.h>

#include "config/secret_store.h"
#include "platform/text.h"

namespace kestrova {
namespace {

// Reads a DATA_BLOB the system allocated, and frees it.
std::string take_blob(DATA_BLOB& blob) {
    std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
    return bytes;
}

class DpapiSecretStore final : public SecretStore {
  public:
    std::optional<std::string> protect(std::string_view plain) override {
        DATA_BLOB in{static_cast<DWORD>(plain.size()),
                     reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
        DATA_BLOB out{};
        if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out)) {
            return std::nullopt;
        }
        return base64_encode(take_blob(out));
    }

    std::optional<std::string> unprotect(std::string_view stored) override {
        std::optional<std::string> blob = base64_decode(stored);
        if (!blob || blob->empty()) return std::nullopt;
        DATA_BLOB in{static_cast<DWORD>(blob->size()), reinterpret_cast<BYTE*>(blob->data())};
        DATA_BLOB out{};
        if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                &out)) {
            return std::nullopt;
        }
        return take_blob(out);
    }
};

}  // namespace

std::unique_ptr<SecretStore> make_user_secret_store() {
    return std::make_unique<DpapiSecretStore>();
}

}  // namespace kestrova
