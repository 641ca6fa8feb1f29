#include "endpoints/endpoints.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/text/utf8.h"

namespace vanto_ai {
namespace {

// Unset or not valid UTF-8 gives none; the view points into the environment's own storage.
std::optional<std::string_view> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string_view text(v);
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// The ports that count when a URL names none.
std::optional<uint16_t> known_default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

}  // namespace

url::Url endpoint_from_env(std::optional<std::string_view> value, std::string_view fallback) {
    if (value) {
        std::string_view trimmed = text::trim_white_space(*value);
        std::string_view text = trimmed;
        while (!text.empty() && text.back() == '/') text.remove_suffix(1);
        // Only white space counts as nothing; only slashes becomes "/", which fails to parse.
        if (!trimmed.empty()) {
            std::string candidate(text);
            candidate += '/';
            if (auto parsed = url::parse(candidate); parsed && (parsed->scheme == "http" || parsed->scheme == "https"))
                return *parsed;
        }
    }
    auto parsed = url::parse(fallback);
    if (!parsed) {
        // The defaults are constants, so stopping here means a default that cannot be parsed.
        std::fputs("a valid default\n", stderr);
        std::abort();
    }
    return *parsed;
}

Endpoints load_endpoints() {
    auto web_app_value = env_value(kWebAppUrlVar);
    auto control_value = env_value(kControlUrlVar);
    Endpoints e{endpoint_from_env(web_app_value, kDefaultWebAppUrl),
                endpoint_from_env(control_value, kDefaultControlUrl)};
    return e;
}

std::string origin_pattern(const url::Url& u) {
    std::string out = u.scheme + "://";
    if (u.host) out += u.host->serialize();
    if (u.port && u.port != known_default_port(u.scheme)) out += ":" + std::to_string(*u.port);
    out += "/*";
    return out;
}

bool same_origin(const url::Url& a, const url::Url& b) {
    if (a.scheme != b.scheme) return false;
    if (a.host.has_value() != b.host.has_value()) return false;
    if (a.host && !(*a.host == *b.host)) return false;
    // An explicit default port equals an omitted one; two schemes with no known default and no
    // port compare equal.
    auto port_a = a.port ? a.port : known_default_port(a.scheme);
    auto port_b = b.port ? b.port : known_default_port(b.scheme);
    return port_a == port_b;
}

bool is_internal_url(const Endpoints& endpoints, const url::Url& u, const os::PlatformProfile& profile) {
    const std::string& s = u.scheme;
    // A blob: page is the document of whoever made it: inside only when the
    // origin it carries is the web app's or the control service's.
    if (s == "blob") {
        const url::Origin origin = u.origin();
        return origin.same_as(endpoints.web_app.origin()) || origin.same_as(endpoints.control.origin());
    }
    if (s == "data" || s == "about" || s == profile.asset_scheme) return true;
    if (s != "http" && s != "https") return false;
    // Only for http(s): a URL on the profile's asset host is inside the app whatever its port.
    if (profile.asset_http_host && u.host && u.host->serialize() == *profile.asset_http_host) return true;
    return same_origin(u, endpoints.web_app) || same_origin(u, endpoints.control);
}

}  // namespace vanto_ai
