// The Windows secret store (the data protection API, bound to the user): round
// trips, the stored form, and values it must refuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "config/secret_store.h"
#include "platform/text.h"

namespace kestrova {
namespace {

const std::string kSecrets[] = {
    "hackme",
    "contraseña con espacios y €",
    std::string("nul\0inside", 10),
    std::string(1000, 'x'),
};

TEST(DpapiSecretStore, ProtectThenUnprotectGivesTheSecretBack) {
    auto store = make_user_secret_store();
    for (const std::string& secret : kSecrets) {
        const std::optional<std::string> stored = store->protect(secret);
        ASSERT_TRUE(stored) << secret;
        EXPECT_EQ(store->unprotect(*stored), secret);
        // A second store of the same user reads it too: nothing lives in the object.
        EXPECT_EQ(make_user_secret_store()->unprotect(*stored), secret);
    }
}

TEST(DpapiSecretStore, StoredFormIsBase64OfAVersionOneBlobWithoutTheSecret) {
    auto store = make_user_secret_store();
    for (const std::string& secret : kSecrets) {
        const std::string stored = store->protect(secret).value();
        const std::optional<std::string> blob = base64_decode(stored);
        ASSERT_TRUE(blob) << stored;
        EXPECT_EQ(base64_encode(*blob), stored);  // standard alphabet, padded
        ASSERT_GE(blob->size(), 4u);
        EXPECT_EQ(blob->substr(0, 4), std::string("\x01\x00\x00\x00", 4));
        EXPECT_EQ(blob->find(secret), std::string::npos);
        EXPECT_EQ(stored.find(secret), std::string::npos);
        // Salted: the same secret protected twice gives two different texts.
        EXPECT_NE(store->protect(secret).value(), stored);
    }
}

TEST(DpapiSecretStore, TamperedOrForeignValuesDoNotUnprotect) {
    auto store = make_user_secret_store();
    const std::string blob = base64_decode(store->protect("hackme").value()).value();
    auto flipped = [&](size_t at) {
        std::string b = blob;
        b[at] = static_cast<char>(b[at] ^ 0x01);
        return base64_encode(b);
    };
    // The blob ends with the encrypted data and the signature, each after its
    // 32-bit length: the last byte of the encrypted data sits before both.
    auto little_endian = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v |= uint32_t(uint8_t(blob[at + i])) << (8 * i);
        return v;
    };
    size_t data_end = 0;
    for (size_t sign : {20u, 32u, 48u, 64u}) {
        if (little_endian(blob.size() - sign - 4) == sign) data_end = blob.size() - sign - 4;
    }
    ASSERT_GT(data_end, 0u);
    struct Case {
        const char* what;
        std::string stored;
    };
    const Case cases[] = {
        {"empty", ""},
        {"not Base64", "no es base64!"},
        {"truncated", base64_encode(blob.substr(0, blob.size() - 1))},
        {"half", base64_encode(blob.substr(0, blob.size() / 2))},
        {"signature changed", flipped(blob.size() - 1)},
        {"encrypted data changed", flipped(data_end - 1)},
        {"version changed", flipped(0)},
        // The Linux store's form: Base64 of a nonce and a ciphertext.
        {"foreign", base64_encode(std::string(24, '\x5a') + std::string(22, '\xa5'))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(store->unprotect(c.stored), std::nullopt) << c.what;
    }
}

}  // namespace
}  // namespace kestrova
