// Helpers shared by the URL parser's translation units; not for other modules.
#pragma once

#include <string>
#include <string_view>

#include "platform/text/utf8.h"
#include "platform/url/url.h"

namespace vanto_ai::url::detail {

inline bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex(int c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int hex_value(int c) {
    if (c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool in_encode_set(unsigned char c, EncodeSet set);
// Appends input to out, percent-encoding the bytes the set contains.
void append_encoded(std::string& out, std::string_view input, EncodeSet set);
// Why parse_host refuses the input (which it does refuse).
std::string_view host_failure_text(std::string_view input, bool is_opaque);
using text::is_valid_utf8;
using text::to_valid_utf8;

}  // namespace vanto_ai::url::detail
