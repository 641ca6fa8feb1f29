// The web app and control service endpoints and the URL tests that the
// agent's client, its sign-in and the window policies use. Plain functions:
// no locks, nothing read but the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/os/profile.h"
#include "platform/url/url.h"

namespace vanto_ai {

// Built-in base URLs, each written with its trailing '/'.
inline constexpr std::string_view kDefaultWebAppUrl = "https://app.vanto.ai/";
inline constexpr std::string_view kDefaultControlUrl = "https://auth.vanto.ai/";

// The environment variables that override them.
inline constexpr const char* kWebAppUrlVar = "VANTO_AI_URL";
inline constexpr const char* kControlUrlVar = "VANTO_AUTH_URL";

// Two absolute http(s) URLs whose text ends with '/'. Built once, copied by value.
struct Endpoints {
    url::Url web_app;  // the web app; also the base of the agent's service requests
    url::Url control;  // the control service; only makes its origin count as inside the app
};

// Reads VANTO_AI_URL, then VANTO_AUTH_URL (unset or not valid UTF-8 counts as none).
// Called once on the main thread at start-up.
Endpoints load_endpoints();

// The override when it is a usable http(s) URL (trimmed, with exactly one trailing '/'),
// else the parsed default. A default that does not parse stops the process.
url::Url endpoint_from_env(std::optional<std::string_view> value, std::string_view fallback);

// The URL's ASCII origin followed by "/*" (no path).
std::string origin_pattern(const url::Url& url);

// True when the URL belongs inside the app: data/about/asset-scheme URLs, blob URLs
// made by a page of the web app's or the control service's origin, the profile's
// asset host (if it has one), and the web app's and control service's origins.
bool is_internal_url(const Endpoints& endpoints, const url::Url& url,
                     const os::PlatformProfile& profile = os::kProfile);

// Scheme, host and port (after scheme defaults) are equal.
bool same_origin(const url::Url& a, const url::Url& b);

}  // namespace vanto_ai
