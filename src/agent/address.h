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

// Whether the URL's host is this computer or the local network: a loopback,
// private, link-local or shared address (an IPv6 form of an IPv4 address
// counts as that address), or a name such as localhost or printer.local (one
// trailing dot, which names the same host, makes no difference). Judged from
// the URL alone; nothing is looked up. Any thread.
bool is_local_address(const url::Url& address);

}  // namespace vanto_ai::agent
