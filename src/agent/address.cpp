#include "agent/address.h"

#include <string>

#include "platform/regex/regex.h"

namespace vanto_ai::agent {

namespace {

bool keeps_its_scheme(std::string_view text) {
    return text.find("://") != std::string_view::npos || text.starts_with("about:") ||
           text.starts_with("data:") || text.starts_with("javascript:") || text.starts_with("file:");
}

std::string not_a_web_address(std::string_view address) {
    return "\u201C" + std::string(address) + "\u201D isn't a web address.";
}

}  // namespace

Result<url::Url> normalize_browser_address(std::string_view text) {
    const std::string_view address = regex::trim_white_space(text);
    if (address.empty()) return make_error("No address was given.");

    std::string input = keeps_its_scheme(address) ? std::string(address) : "https://" + std::string(address);
    std::optional<url::Url> parsed = url::parse(input);
    if (!parsed) return make_error(not_a_web_address(address));
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return make_error("Vanto AI's browser only opens web pages (http and https), not " + parsed->scheme +
                          ": addresses.");
    }
    // A missing host, an Empty host, or a Domain or Opaque host with empty text all count as no
    // host.
    const bool has_host = parsed->host && parsed->host->kind != url::HostKind::Empty &&
                          !((parsed->host->kind == url::HostKind::Domain || parsed->host->kind == url::HostKind::Opaque) &&
                            parsed->host->domain.empty());
    if (!has_host) return make_error(not_a_web_address(address));
    return std::move(*parsed);
}

}  // namespace vanto_ai::agent
