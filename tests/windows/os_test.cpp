// The known folders, the computer name, the profile and data protection on Windows.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/computer.h"
#include "platform/os/folders.h"
#include "platform/os/paths.h"
#include "platform/os/profile.h"
#include "platform/os/protect.h"
#include "platform/os/win_text.h"

namespace vanto_ai::os {
namespace {

namespace fs = std::filesystem;

// The variable as the system keeps it, set up independently of the known-folder calls.
std::optional<fs::path> variable(const wchar_t* name) {
    // 32768 wide characters fit the longest value Windows allows; a return of 0 means the variable
    // is unset or empty, and a return at or above the size is the length that would be needed, so
    // both give no value.
    wchar_t buffer[32768];
    DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    if (length == 0 || length >= 32768) return std::nullopt;
    return fs::path(std::wstring(buffer, length));
}

TEST(KnownFolders, DataFolderHomeAndDownloads) {
    auto base = config_base_dir();
    ASSERT_TRUE(base.ok()) << base.error();
    // The optional from variable() is compared whole, so an unset APPDATA fails this check instead
    // of matching anything.
    EXPECT_EQ(base.value(), variable(L"APPDATA"));
    EXPECT_TRUE(fs::is_directory(base.value()));

    auto data = app_data_dir("ai.vanto.desktop");
    ASSERT_TRUE(data.ok()) << data.error();
    EXPECT_EQ(data.value(), base.value() / "ai.vanto.desktop");
    // app_data_dir only joins the name onto the base, and the test relies on that folder not
    // existing on the machine yet.
    EXPECT_FALSE(fs::exists(data.value()));  // nothing is created here

    auto home = home_dir();
    ASSERT_TRUE(home);
    EXPECT_EQ(*home, variable(L"USERPROFILE"));

    auto downloads = downloads_dir();
    ASSERT_TRUE(downloads);
    // Only the last part of the path is checked, not a path built from USERPROFILE.
    EXPECT_EQ(downloads->filename(), "Downloads");
    EXPECT_TRUE(fs::is_directory(*downloads));
}

TEST(ComputerName, AsTheSystemSetsItForCommands) {
    auto name = computer_name();
    ASSERT_TRUE(name);
    EXPECT_FALSE(name->empty());
    auto expected = variable(L"COMPUTERNAME");
    ASSERT_TRUE(expected);
    // COMPUTERNAME passes through fs::path and back to UTF-8, so both sides are compared as the
    // same UTF-8 text.
    EXPECT_EQ(*name, path_to_utf8(*expected));
}

TEST(Profile, ThisBuildIsTheWindowsOne) {
    EXPECT_EQ(kProfile.platform_name, "windows");
    EXPECT_EQ(kProfile.device_name_prefix, "Vanto AI for Windows");
}

TEST(Protect, RoundTripOfAnyBytes) {
    // The inputs cover empty, plain ASCII, multi-byte UTF-8, an embedded NUL with 0xFF, and 64 KiB
    // of one letter.
    const std::string inputs[] = {"", "device-token-1234", "caf\u00E9 \U0001F600", std::string("\0\xFF\x01", 3),
                                  std::string(65'536, 'z')};
    for (const auto& input : inputs) {
        auto sealed = protect(input);
        ASSERT_TRUE(sealed.ok()) << sealed.error();
        // find("") returns 0 on any string, so the check that the plain bytes don't show in the
        // sealed form is only made for non-empty input.
        if (!input.empty()) {
            EXPECT_EQ(sealed->find(input), std::string::npos);
        }
        auto opened = unprotect(sealed.value());
        ASSERT_TRUE(opened.ok()) << opened.error();
        EXPECT_EQ(opened.value(), input);
    }
    // Each sealing is new.
    EXPECT_NE(protect("same").value(), protect("same").value());
}

TEST(Protect, UnprotectRefusesWhatItDidNotSeal) {
    std::string sealed = protect("device-token-1234").value();
    std::string changed = sealed;
    // Flipping one bit of the byte five from the end must be detected on unprotect, not yield
    // changed plain text.
    changed[changed.size() - 5] ^= 0x40;
    // The bytes were never sealed: plain text, an empty string, one altered byte, and a sealed
    // form one byte short.
    for (const std::string& bytes : {std::string("device-token-1234"), std::string(), changed,
                                     sealed.substr(0, sealed.size() - 1)}) {
        auto opened = unprotect(bytes);
        EXPECT_FALSE(opened.ok());
        if (!opened.ok()) {
            EXPECT_FALSE(opened.error().empty());
        }
    }
}

}  // namespace
}  // namespace vanto_ai::os
