// Where tests find the project's files, the shared conformance data and the
// folder for output a person may want to look at (screenshots, logs).
#pragma once

#include <filesystem>

namespace vanto_ai::testing {

std::filesystem::path source_dir();
// ../shared/testdata beside the project; may not exist.
std::filesystem::path shared_testdata_dir();
// Created on first call.
std::filesystem::path test_output_dir();

}  // namespace vanto_ai::testing
