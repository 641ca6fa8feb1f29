// The token file and the file replacement under it, on Windows.
#include "agent/token_file.h"

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/files.h"
#include "support/win_test.h"

namespace vanto_ai::agent {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh temporary folder to use as the data folder, with the token stored in it
// as device-token.
class TokenFile : public ::testing::Test {
protected:
    fs::path token_file() const { return temp_.path() / "device-token"; }
    vanto_ai::testing::TempFolder temp_{"windows-token"};
};

TEST_F(TokenFile, SavedProtectedAndReadBack) {
    // Non-ASCII characters sit next to plain ASCII, so the round trip also covers UTF-8 text.
    const std::string token = "tok_\u00E9\U0001F600_1234567890";
    save_device_token(temp_.path(), token);
    auto stored = os::read_stored_file(token_file(), os::Links::Refuse, 1 << 20);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->find("tok_"), std::string::npos);  // the file does not hold the token
    EXPECT_EQ(stored->find("1234567890"), std::string::npos);
    EXPECT_EQ(read_device_token(temp_.path()), token);

    save_device_token(temp_.path(), "second");  // replaced whole
    EXPECT_EQ(read_device_token(temp_.path()), "second");

    ::testing::internal::CaptureStderr();
    save_device_token(temp_.path(), std::nullopt);
    save_device_token(temp_.path(), std::nullopt);  // nothing there: not a failure
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(token_file()));
    EXPECT_EQ(read_device_token(temp_.path()), std::nullopt);
}

TEST_F(TokenFile, PlainFormsStillRead) {
    struct Case {
        std::string content;
        std::optional<std::string> token;
    };
    // Content is written raw, not through save_device_token. Surrounding whitespace is trimmed,
    // and whitespace-only or empty content reads as no token. A 0xFF byte, which cannot occur in
    // UTF-8, also gives no token.
    const Case cases[] = {
        {"  plain-token\r\n", "plain-token"},
        {" \r\n\t ", std::nullopt},
        {"bad\xFFtoken", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        vanto_ai::testing::write_file(token_file(), c.content);
        EXPECT_EQ(read_device_token(temp_.path()), c.token) << c.content;
    }
}

// Only a file on disk is read; the data folder is made with its parents.
TEST_F(TokenFile, OnlyAFileIsReadAndTheFolderIsMade) {
    // A folder at the token's path must read as no token, both through read_device_token and
    // through read_stored_file directly.
    fs::create_directory(token_file());
    EXPECT_EQ(read_device_token(temp_.path()), std::nullopt);
    EXPECT_EQ(os::read_stored_file(token_file(), os::Links::Follow, 1 << 20), std::nullopt);
    const fs::path nested = temp_.path() / "a" / "b";
    ASSERT_TRUE(os::make_private_dir(nested).ok());
    EXPECT_TRUE(fs::is_directory(nested));
    vanto_ai::testing::write_file(temp_.path() / "file", "x");
    // An existing regular file at the path makes make_private_dir fail instead of counting as a
    // folder.
    EXPECT_FALSE(os::make_private_dir(temp_.path() / "file").ok());
}

TEST_F(TokenFile, FailureToSaveIsPrinted) {
    ::testing::internal::CaptureStderr();
    // The target folder does not exist, so the save fails; rfind at position 0 checks that the
    // message begins with this prefix.
    save_device_token(temp_.path() / "missing-folder", "tok");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.rfind("[vanto-ai] this computer's sign-in couldn't be saved: ", 0), 0u) << printed;
}

TEST_F(TokenFile, ReplacingAnOldFileRefusesAReadOnlyOne) {
    const fs::path settings = temp_.path() / "settings.json";
    vanto_ai::testing::write_file(settings, "old");
    ASSERT_TRUE(os::replace_file(settings, "new", os::Replace::KeepOld).ok());
    EXPECT_EQ(os::read_stored_file(settings, os::Links::Follow, 1 << 20), "new");

    // With the read-only attribute set, the replacement must fail and leave the earlier content in
    // place.
    SetFileAttributesW(settings.c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(os::replace_file(settings, "newer", os::Replace::KeepOld).ok());
    EXPECT_EQ(os::read_stored_file(settings, os::Links::Follow, 1 << 20), "new");
    // Normal attributes are restored before the fixture removes the folder.
    SetFileAttributesW(settings.c_str(), FILE_ATTRIBUTE_NORMAL);

    // No stray temporary file is left in the folder.
    std::size_t entries = 0;
    // Only settings.json may remain, so the replacement must leave no temporary file behind, even
    // after the failed attempt.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp_.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace vanto_ai::agent
