// Feeds the release manifest reader and the signature reader arbitrary text.
// Checks: no crash, no time-out; a manifest that reads has a version whose
// text reads back to itself, and platform entries with absolute URLs; a
// signature never verifies against a fixed key and package.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/shell/updater.h"

namespace {
// The shipped public key: nothing a fuzzer writes carries its signature.
constexpr const char* kKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTUxMDRCQjM0ODFGQkJCMgpSV1N5dXg5SXMwc1FWVmdFRHo0Rkhmcm51d0xv"
    "OWNxZENZK1A2aG1COGIrVlgwNWlPVjlMbHRVawo=";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vanto_ai::shell::updater;
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto release = parse_release_manifest(text);
    if (release.ok()) {
        auto again = vanto_ai::parse_semver(release->version_text);
        if (!again.ok() || again->to_string() != release->version_text) std::abort();
        for (const auto& [key, package] : release->platforms)
            if (package.url.scheme.empty()) std::abort();
        (void)pick_package(release.value(), {"linux-x86_64-appimage", "linux-x86_64"});
    }
    (void)check_rfc3339(text);
    if (verify_signature("package", text, kKey, vanto_ai::parse_semver("1.0.0").value()).ok()) std::abort();
    return 0;
}
