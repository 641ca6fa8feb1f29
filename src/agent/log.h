// The agent's "[vanto-ai] " lines on standard error.
#pragma once

#include <string>
#include <string_view>

namespace vanto_ai::agent {

// Writes "[vanto-ai] {text}" and a line break to standard error while
// VANTO_AI_LOG is present (even empty). Any thread.
void log_diagnostic(std::string_view text);
// Writes "[vanto-ai] {text}" and a line break to standard error, always. Any thread.
void log_always(std::string_view text);
// The text as those lines write it: control characters and bytes that are not
// UTF-8 escaped, so it can't start a line of its own. Any thread.
std::string escape_for_line(std::string_view text);

}  // namespace vanto_ai::agent
