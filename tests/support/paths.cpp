/*
 * Resolves test paths from build-time macros, and lets an environment variable redirect the output
 * folder.
 */
#include "support/paths.h"

#include <cstdlib>

namespace vanto_ai::testing {

std::filesystem::path source_dir() { return VANTO_SOURCE_DIR; }

std::filesystem::path shared_testdata_dir() { return source_dir().parent_path() / "shared" / "testdata"; }

std::filesystem::path test_output_dir() {
    const char* env = std::getenv("VANTO_TEST_OUTPUT_DIR");
    // An unset or empty variable falls back to the build-time folder; creation errors are ignored.
    std::filesystem::path dir = env && *env ? env : VANTO_TEST_OUTPUT_DIR;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

}  // namespace vanto_ai::testing
