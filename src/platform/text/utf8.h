// UTF-8 and Unicode white space, shared by every module that handles text
// from outside (URLs, commands, service answers, stored files).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vanto_ai::text {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when none starts
// there; then `bad` is the length of the maximal ill-formed subpart (>= 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad);

// True when s is well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The UTF-8 decode of the Encoding Standard: each maximal ill-formed subpart
// becomes one U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Decodes the character at s[i] and sets n to its length; an ill-formed
// subpart decodes as U+FFFD with n its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& n);

void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space: U+0009..U+000D, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Length of the white-space character at s[i], or 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t i);

// s without Unicode white space at both ends (or only at the end). Bytes that
// are not UTF-8 count as text.
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);

// Appends the text with every control character written as an escape (\n,
// \r, \t, \xHH; \u0085 and the like for C1 controls and the Unicode line and
// paragraph separators), and each byte that is not UTF-8 as \xHH: for the
// diagnostic lines, where a text from outside (a call id, a text of the update
// service) must not start a line of its own or steer the terminal.
void append_escaped(std::string& out, std::string_view text);

}  // namespace vanto_ai::text
