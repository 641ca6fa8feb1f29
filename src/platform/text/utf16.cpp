/*
 * Converts text between UTF-8 and UTF-16 with nothing replaced. The UTF-8 side is checked with
 * utf8_sequence before decode_at reads each character. The UTF-16 side rejects unpaired surrogates
 * before append_utf8 writes each code point.
 */
#include "platform/text/utf16.h"

#include "platform/text/utf8.h"

namespace vanto_ai::text {

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t bad = 0;
        if (utf8_sequence(text, i, bad) == 0) return std::nullopt;
        std::size_t length = 0;
        const char32_t cp = decode_at(text, i, length);
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            // Above U+FFFF, the 20 bits left after subtracting 0x10000 split into a pair: U+1F600
            // gives v = 0xF600, so 0xD83D and then 0xDE00.
            const char32_t v = cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
        i += length;
    }
    return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
            // Rebuilds the code point from the high and low halves, and the ++i below skips the
            // low half; a high surrogate at the end or before a non-low unit fails.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace vanto_ai::text
