// Token protection with an in-memory key store.
#include "platform/os/protect.h"

#include <gtest/gtest.h>

namespace vanto_ai::os {
namespace {

// The first protect creates a 32-byte key in the store and the second reuses it. Each sealed text
// differs, starts with kProtectedMagic and doesn't hold the plain text, yet unprotects back to it;
// an empty text round-trips too.
TEST(Protect, RoundTripCreatesOneKey) {
    MemoryKeyStore keys;
    auto a = protect("secret-1", keys);
    ASSERT_TRUE(a.ok()) << a.error();
    const auto key = keys.lookup_key().value();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 32u);
    auto b = protect("secret-1", keys);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(keys.lookup_key().value(), key) << "the key is made once";
    EXPECT_NE(a.value(), b.value()) << "a fresh nonce each time";
    EXPECT_EQ(a->rfind(kProtectedMagic, 0), 0u);
    EXPECT_EQ(a->find("secret-1"), std::string::npos);
    EXPECT_EQ(unprotect(a.value(), keys).value(), "secret-1");
    EXPECT_EQ(unprotect(b.value(), keys).value(), "secret-1");
    EXPECT_EQ(unprotect(protect("", keys).value(), keys).value(), "");
}

// Each case must be refused: empty, plain, the magic alone, cut short, one bit flipped at the end,
// sealed under another store's key, and a changed first byte.
TEST(Protect, UnprotectRefusesEverythingElse) {
    MemoryKeyStore keys;
    const std::string sealed = protect("secret", keys).value();
    std::string flipped = sealed;
    flipped.back() ^= 1;
    std::string other_key_sealed;
    {
        MemoryKeyStore other;
        other_key_sealed = protect("secret", other).value();
    }
    const std::string cases[] = {
        "",
        "secret",
        std::string(kProtectedMagic),
        sealed.substr(0, sealed.size() - 1 - 6),  // shorter than nonce and tag
        flipped,
        other_key_sealed,
        "X" + sealed.substr(1),
    };
    for (const auto& c : cases) EXPECT_FALSE(unprotect(c, keys).ok()) << c.size();

    // Once the key is gone, even a well sealed text fails, with this exact message.
    keys.forget_key();
    auto no_key = unprotect(sealed, keys);
    ASSERT_FALSE(no_key.ok());
    EXPECT_EQ(no_key.error(), "the protection key is missing");
}

TEST(Protect, UnreachableStoreFailsClearly) {
    MemoryKeyStore keys;
    // A store that can't be reached makes protect fail, and the error text starts with a fixed
    // prefix.
    keys.set_reachable(false);
    auto sealed = protect("secret", keys);
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error().rfind("the Secret Service isn't available", 0), 0u) << sealed.error();
}

TEST(Protect, DefaultStoreCanBeReplacedForTests) {
    auto keys = std::make_shared<MemoryKeyStore>();
    // protect and unprotect without a store argument use this one; it is reset to nullptr at the
    // end so later tests don't share it.
    set_default_key_store(keys);
    auto sealed = protect("t");
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(unprotect(sealed.value()).value(), "t");
    EXPECT_TRUE(keys->lookup_key().value().has_value());
    set_default_key_store(nullptr);
}

}  // namespace
}  // namespace vanto_ai::os
