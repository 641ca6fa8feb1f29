// The release tool: what it writes is a manifest the updater accepts, signed
// for its version; it refuses a key kept in the project's folder and a key the
// program does not trust.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fixtures/updateservice/updateservice.h"
#include "platform/shell/updater.h"
#include "support/paths.h"

namespace vanto_ai::shell::updater {
namespace {

using updateservice::run_tool;
using updateservice::shared_fixtures;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ReleaseTool : public ::testing::Test {
protected:
    void SetUp() override { std::ofstream(package_, std::ios::binary) << "#!/bin/sh\necho 0.2.0\n"; }

    bool release(const std::filesystem::path& secret, const std::filesystem::path& pub) {
        return run_tool({VANTO_RELEASE_TOOL, "--package", package_.string(), "--version", "0.2.0-build.12",
                         "--secret-key", secret.string(), "--public-key", pub.string(), "--url",
                         "https://downloads.example/vanto-ai-0.2.0", "--notes", "Faster \"steps\"",
                         "--platform", "linux-x86_64-appimage", "--platform", "linux-x86_64", "--pub-date",
                         "2024-05-01T12:00:00Z", "--output", manifest_.string()});
    }

    updateservice::TempDir dir_;
    std::filesystem::path package_ = dir_.path() / "vanto-ai";
    std::filesystem::path manifest_ = dir_.path() / "manifest.json";
};

TEST_F(ReleaseTool, WritesASignedManifestTheUpdaterAccepts) {
    const auto& key = shared_fixtures().key;
    ASSERT_TRUE(release(key.secret_file, key.public_file));
    auto parsed = parse_release_manifest(read_file(manifest_));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->version_text, "0.2.0-build.12");
    EXPECT_EQ(parsed->notes, "Faster \"steps\"");
    EXPECT_EQ(parsed->pub_date, "2024-05-01T12:00:00Z");
    auto picked = pick_package(parsed.value(), {"linux-x86_64-appimage", "linux-x86_64"});
    ASSERT_TRUE(picked.ok()) << picked.error();
    EXPECT_EQ(picked->second.url.href(), "https://downloads.example/vanto-ai-0.2.0");
    auto verified = verify_signature(read_file(package_), picked->second.signature, key.pubkey_base64,
                                     parse_semver("0.2.0-build.12").value());
    EXPECT_TRUE(verified.ok()) << verified.error();
}

TEST_F(ReleaseTool, RefusesKeysItMustNotUse) {
    const auto& fx = shared_fixtures();
    // Signed with a key the program does not trust: no manifest.
    EXPECT_FALSE(release(fx.other_key.secret_file, fx.key.public_file));
    EXPECT_FALSE(std::filesystem::exists(manifest_));

    // A secret key inside the project's folder is refused before it is used.
    auto in_project = testing::source_dir() / ".release-test-secret.key";  // ignored by git (*.key)
    std::filesystem::copy_file(fx.key.secret_file, in_project, std::filesystem::copy_options::overwrite_existing);
    EXPECT_FALSE(release(in_project, fx.key.public_file));
    std::filesystem::remove(in_project);
    EXPECT_FALSE(std::filesystem::exists(manifest_));
}

}  // namespace
}  // namespace vanto_ai::shell::updater
