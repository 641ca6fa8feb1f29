// Embedded files, served by the shell on its private asset scheme
// (vanto-ai://localhost/{path}). The application supplies the lookup, so the
// shell needs nothing of the generated configuration.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vanto_ai::shell {

struct Asset {
    std::string bytes;         // decoded file content
    std::string content_type;  // e.g. "text/html"
    std::string csp;           // Content-Security-Policy header value; empty sends none
};

// `path` is the request's path, beginning with '/', e.g. "/index.html".
// Runs on the main thread; none answers the request as not found.
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

// "vanto-ai://localhost/{path}" for an embedded file; a leading '/' in path is optional.
std::string asset_url(std::string_view path);

}  // namespace vanto_ai::shell
