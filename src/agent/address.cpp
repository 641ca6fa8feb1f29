#include "agent/address.h"

#include <cstdint>
#include <string>

#include "platform/regex/regex.h"

namespace vanto_ai::agent {

namespace {

bool keeps_its_scheme(std::string_view text) {
    return text.find("://") != std::string_view::npos || text.starts_with("about:") ||
           text.starts_with("data:") || text.starts_with("javascript:") || text.starts_with("file:");
}

bool in_ipv4_range(uint32_t address, uint32_t network, int prefix) {
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return (address & mask) == network;
}

bool is_local_ipv4(uint32_t a) {
    return a == 0 || in_ipv4_range(a, 0x0A000000, 8) || in_ipv4_range(a, 0x7F000000, 8) ||
           in_ipv4_range(a, 0xA9FE0000, 16) || in_ipv4_range(a, 0xAC100000, 12) || in_ipv4_range(a, 0xC0A80000, 16) ||
           in_ipv4_range(a, 0x64400000, 10);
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
    const bool has_host = parsed->host && parsed->host->kind != url::HostKind::Empty &&
                          !((parsed->host->kind == url::HostKind::Domain || parsed->host->kind == url::HostKind::Opaque) &&
                            parsed->host->domain.empty());
    if (!has_host) return make_error(not_a_web_address(address));
    return std::move(*parsed);
}

bool is_local_address(const url::Url& address) {
    if (!address.host) return false;
    const url::Host& host = *address.host;
    switch (host.kind) {
        case url::HostKind::IPv4: return is_local_ipv4(host.ipv4);
        case url::HostKind::IPv6: {
            const auto& p = host.ipv6;
            bool zero_head = true;
            for (size_t i = 0; i < 5; ++i) zero_head = zero_head && p[i] == 0;
            // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible, :: and ::1
            // among them) reach the IPv4 address in their last 32 bits.
            if (zero_head && (p[5] == 0xFFFF || p[5] == 0)) {
                const uint32_t v4 = (uint32_t{p[6]} << 16) | p[7];
                if (p[5] == 0 && v4 <= 1) return true;  // :: and ::1
                return is_local_ipv4(v4);
            }
            return (p[0] & 0xFE00) == 0xFC00 || (p[0] & 0xFFC0) == 0xFE80;
        }
        case url::HostKind::Domain:
        case url::HostKind::Opaque: {
            std::string name = host.domain;
            for (char& c : name) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            if (name.ends_with('.')) name.pop_back();
            return name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local") ||
                   name.ends_with(".internal");
        }
        case url::HostKind::Empty: return false;
    }
    return false;
}

}  // namespace vanto_ai::agent
