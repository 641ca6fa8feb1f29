/*
 * Checks, repairs, decodes and encodes UTF-8, and finds Unicode white space in it. utf8_sequence
 * is the single validator: it gives the length of the well-formed sequence at i, or 0 together
 * with the length of the maximal ill-formed subpart. to_valid_utf8, decode_at and append_escaped
 * use that length to step over bad bytes. Functions that take an index read s[i] unchecked, so i
 * must be below s.size().
 */
#include "platform/text/utf8.h"

namespace vanto_ai::text {

std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    // Only the second byte gets the narrowed bounds, and the loop resets them to 80..BF after it;
    // so E0 80 80 (overlong) and ED A0 80 (a surrogate) fail with bad = 1.
    unsigned lower = 0x80, upper = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lower = 0xA0;  // overlong
        if (b0 == 0xED) upper = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lower = 0x90;  // overlong
        if (b0 == 0xF4) upper = 0x8F;  // above U+10FFFF
    } else {
        // C0, C1, F5..FF and lone continuation bytes start no sequence, and bad stays 1.
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end, or broken by an out-of-range byte, leaves bad = k: the
        // lead plus the k - 1 good continuation bytes, so E2 82 at the end gives 2.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lower || b > upper) {
            bad = k;
            return 0;
        }
        lower = 0x80;
        upper = 0xBF;
    }
    return need + 1;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(s, i, bad);
        if (n == 0) {
            // Each maximal ill-formed subpart becomes one U+FFFD: F0 80 gives two, since 80 is
            // below F0's lower bound 90 and then stands alone.
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t& n) {
    std::size_t bad = 0;
    n = utf8_sequence(s, i, bad);
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
        case 1: return b(0);
        // The lead's payload bits sit above six bits for each continuation byte: C3 A9 gives (3 <<
        // 6) | 0x29 = U+00E9.
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        // Setting n to bad lets callers advance past the whole ill-formed subpart.
        default: n = bad; return 0xFFFD;
    }
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::size_t white_space_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // A single byte decides only for ASCII; U+0085 and U+00A0 arrive as C2 85 and C2 A0 and are
    // decoded below, while ill-formed bytes give 0 and so count as text.
    if (b < 0x80) return b == 0x20 || (b >= 0x09 && b <= 0x0D) ? 1 : 0;
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(s, i, bad);
    if (n == 0) return 0;
    std::size_t len = 0;
    return is_white_space(decode_at(s, i, len)) ? n : 0;
}

namespace {

// Length of the white-space character that ends at s[end - 1], or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
    // Walks back over at most three continuation bytes to a lead, then accepts only a sequence
    // ending exactly at end: for "a" then E2 80 A8 (U+2028), end 4 stops start at 1, and 1 + 3 ==
    // 4 gives 3; end must be at least 1.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = white_space_at(s, start);
    return n != 0 && start + n == end ? n : 0;
}

}  // namespace

std::string_view trim_white_space_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // Strips one white-space character per pass; the result views s, so s must outlive it.
        const std::size_t n = white_space_before(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const std::size_t n = white_space_at(s, begin);
        if (n == 0) break;
        begin += n;
    }
    return trim_white_space_end(s.substr(begin));
}

void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto hex_byte = [&](unsigned char b) {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x80) {
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else {
                hex_byte(c);
            }
            ++i;
        } else {
            std::size_t bad = 0;
            const std::size_t n = utf8_sequence(text, i, bad);
            if (n == 0) {
                // Each byte of an ill-formed subpart gets its own \xHH, so C0 41 becomes \xC0
                // followed by A.
                for (std::size_t k = 0; k < bad; ++k) hex_byte(static_cast<unsigned char>(text[i + k]));
                i += bad;
                continue;
            }
            std::size_t length = 0;
            const char32_t cp = decode_at(text, i, length);
            if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
                out += "\\u";
                for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
            } else {
                out.append(text.substr(i, n));
            }
            i += n;
        }
    }
}

}  // namespace vanto_ai::text
