// The one gate for the addresses of browser_open steps: the agent browser opens
// what this gives, and the safety review judges the same URL or the same failure.
#pragma once

#include <string_view>

#include "platform/result.h"
#include "platform/url/url.h"

namespace vanto_ai::agent {

// Turns free text into an http or https URL with a host ("example.com/a" is
// opened over https), or into a failure text for the person. No state, no
// input or output: any thread.
Result<url::Url> normalize_browser_address(std::string_view text);

}  // namespace vanto_ai::agent
