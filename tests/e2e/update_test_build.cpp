// Linked only into the test builds of the program that the self-update e2e
// test runs (vanto-ai-updatetest and vanto-ai-updatetest-next): they trust the
// key and the certificate authority that the test made for its run, wait 1 s
// before the first timed check and 2 s between checks, and state the version
// they were built with. The shipped program has none of this: its definition
// of test_build_settings() answers none.
//
// Environment (set by the test): VANTO_TEST_UPDATE_PUBKEY, the public key in
// base64 as the configuration holds it; VANTO_TEST_UPDATE_CA, a PEM file.
#include <cstdlib>

#include "updates/updates.h"

#ifndef VANTO_TEST_BUILD_VERSION
#define VANTO_TEST_BUILD_VERSION "0.1.0-build.11"
#endif

namespace vanto_ai::updates {

std::optional<TestBuildSettings> test_build_settings() {
    TestBuildSettings settings;
    const char* pubkey = std::getenv("VANTO_TEST_UPDATE_PUBKEY");
    const char* ca = std::getenv("VANTO_TEST_UPDATE_CA");
    settings.pubkey = pubkey ? pubkey : "";
    if (ca) settings.ca_file = ca;
    settings.timings = {std::chrono::seconds(1), std::chrono::seconds(2)};
    settings.version = parse_semver(VANTO_TEST_BUILD_VERSION).value();
    return settings;
}

}  // namespace vanto_ai::updates
