// The agent's "[vanto-ai] " lines on standard error.
#pragma once

#include <string_view>

namespace vanto_ai::agent {

// Writes "[vanto-ai] {text}" and a line break to standard error while
// VANTO_AI_LOG is present (even empty). Any thread.
void log_diagnostic(std::string_view text);
// Writes "[vanto-ai] {text}" and a line break to standard error, always. Any thread.
void log_always(std::string_view text);

}  // namespace vanto_ai::agent
