// The desktop test session provides an unlocked Secret Service: a secret
// stored through libsecret reads back.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>

namespace {

// Being static, the schema outlives every call that gets its pointer. It has one string attribute,
// "purpose", and the nullptr-named entry ends the attribute list.
const SecretSchema* test_schema() {
    static const SecretSchema schema = {
        "ai.vanto.desktop.SessionTest", SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

TEST(DesktopSession, SecretServiceStoresAndReadsBack) {
    GError* error = nullptr;
    // The item goes into the default collection. The attribute pairs are variadic and end with
    // nullptr.
    gboolean stored = secret_password_store_sync(test_schema(), SECRET_COLLECTION_DEFAULT, "session test",
                                                 "s3cret value", nullptr, &error, "purpose", "round-trip", nullptr);
    ASSERT_TRUE(stored) << (error ? error->message : "no error text");

    // The lookup matches on the same purpose attribute. The returned copy must be released with
    // secret_password_free.
    gchar* found = secret_password_lookup_sync(test_schema(), nullptr, &error, "purpose", "round-trip", nullptr);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, "s3cret value");
    secret_password_free(found);

    // Clearing removes the stored item, so the next run starts without it.
    EXPECT_TRUE(secret_password_clear_sync(test_schema(), nullptr, &error, "purpose", "round-trip", nullptr));
}

TEST(DesktopSession, HasDisplayAndDownloadsFolder) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr);
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(home) / "Downloads"));
}

}  // namespace
