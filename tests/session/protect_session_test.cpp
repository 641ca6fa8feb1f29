// The device-token file with the real Secret Service of the desktop session.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/agent.h"
#include "platform/os/protect.h"
#include "support/paths.h"

namespace vanto_ai::agent {
namespace {

namespace fs = std::filesystem;

fs::path fresh_dir(const std::string& name) {
    auto dir = vanto_ai::testing::test_output_dir() / "protect-session" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ProtectSession, SavedTokenReadsBackAndIsNotInTheFile) {
    const auto dir = fresh_dir("roundtrip");
    const std::string token = "dtk_session_7c1e-a-token-to-hide";
    ::testing::internal::CaptureStderr();
    save_device_token(dir, token);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const std::string bytes = read_file(dir / "device-token");
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find(token), std::string::npos);
    EXPECT_EQ(read_device_token(dir), token);
    // A second save reuses the key in the keyring.
    save_device_token(dir, std::string("second"));
    EXPECT_EQ(read_device_token(dir), "second");
}

TEST(ProtectSession, PlainFileStillReads) {
    const auto dir = fresh_dir("plain");
    std::ofstream(dir / "device-token") << "  plain-token \n";
    EXPECT_EQ(read_device_token(dir), "plain-token");
}

TEST(ProtectSession, FileWithoutItsKeyReadsAsPlainBytes) {
    const auto dir = fresh_dir("foreign");
    // Sealed under a key the keyring doesn't hold: opening fails, so the bytes
    // are read as the plain form and only text that is UTF-8 becomes a token.
    os::MemoryKeyStore other;
    auto sealed = os::protect("tok", other);
    ASSERT_TRUE(sealed.ok());
    std::ofstream(dir / "device-token", std::ios::binary) << sealed.value();
    EXPECT_EQ(read_device_token(dir), std::nullopt);

    const std::string text_with_magic = std::string(os::kProtectedMagic) + std::string(40, 'a');
    std::ofstream(dir / "device-token", std::ios::binary | std::ios::trunc) << text_with_magic;
    EXPECT_EQ(read_device_token(dir), text_with_magic);
}

}  // namespace
}  // namespace vanto_ai::agent
