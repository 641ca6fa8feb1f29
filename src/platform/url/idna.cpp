// Domain to ASCII: UTS #46 ToASCII (non-transitional) through libidn2.
#include <idn2.h>

#include <string>

#include "platform/url/url.h"
#include "platform/url/url_internal.h"

namespace vanto_ai::url {
namespace {

bool starts_with_xn(std::string_view label) {
    return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
           label[3] == '-';
}

// ASCII input with no "xn--" label needs no IDNA processing: lower-casing it
// gives what ToASCII would.
bool ascii_fast_path(std::string_view domain) {
    size_t start = 0;
    for (size_t i = 0; i <= domain.size(); ++i) {
        if (i == domain.size() || domain[i] == '.') {
            if (starts_with_xn(domain.substr(start, i - start))) return false;
            start = i + 1;
        } else if (static_cast<unsigned char>(domain[i]) >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
    if (!be_strict && ascii_fast_path(domain)) {
        std::string out(domain);
        for (char& c : out) c = detail::ascii_lower(c);
        if (out.empty()) return std::nullopt;
        return out;
    }
    const std::string input(domain);
    char* output = nullptr;
    int flags = IDN2_NONTRANSITIONAL;
    if (be_strict) flags |= IDN2_USE_STD3_ASCII_RULES;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                                  reinterpret_cast<uint8_t**>(&output), flags);
    if (rc != IDN2_OK) {
        idn2_free(output);
        return std::nullopt;
    }
    std::string out(output);
    idn2_free(output);
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace vanto_ai::url
