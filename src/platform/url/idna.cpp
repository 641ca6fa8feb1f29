// Domain to ASCII: UTS #46 ToASCII with the URL Standard's options
// (non-transitional, CheckHyphens false, CheckBidi and CheckJoiners true,
// UseSTD3ASCIIRules false, VerifyDnsLength false).
//
// libidn2 holds the UTS #46 mapping table, but its whole-domain entry points
// always apply the hyphen rules, the DNS length limits and (for
// non-transitional processing) the IDNA2008 code point rules, none of which
// the URL Standard wants. So libidn2 is asked for the mapping of each code
// point on its own and the remaining steps (NFC, A-label decoding, the
// validity criteria, joiners, bidi, Punycode) are done here, with GLib for
// normalisation and general categories and FriBidi for bidi and joining types.
#include <fribidi.h>
#include <glib.h>
#include <idn2.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/url/url.h"
#include "platform/url/url_internal.h"

namespace vanto_ai::url {
namespace {

using Label = std::u32string;

// ---- UTF-8 <-> code points (input is valid UTF-8) ----

std::u32string utf8_to_u32(std::string_view s) {
    // Decodes by the lead byte alone: below 0x80 is one byte, below 0xE0 two, below 0xF0 three,
    // and anything else four. Each continuation byte adds its low six bits. For example, C3 A9
    // gives 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9. Reserving the byte count is enough
    // because a string never has more code points than bytes.
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        char32_t cp = 0;
        size_t len = 1;
        if (b0 < 0x80) {
            cp = b0;
        } else if (b0 < 0xE0) {
            cp = b0 & 0x1Fu;
            len = 2;
        } else if (b0 < 0xF0) {
            cp = b0 & 0x0Fu;
            len = 3;
        } else {
            cp = b0 & 0x07u;
            len = 4;
        }
        // The i + k bound stops a sequence cut off at the end of the input from reading past it. i
        // still advances by the full len, so the outer loop ends.
        for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
        out += cp;
        i += len;
    }
    return out;
}

using text::append_utf8;

// The code point count is only a lower bound on the UTF-8 size, so the string may still grow past
// this reservation.
std::string u32_to_utf8(const std::u32string& s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) append_utf8(out, cp);
    return out;
}

bool is_ascii(const std::u32string& s) {
    return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

// ---- Punycode (RFC 3492) ----

constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                   kInitialN = 128;
// Every add or multiply in the Punycode routines is checked against this 32-bit ceiling before it
// is done, so no value wraps silently.
constexpr uint32_t kMaxInt = 0xFFFFFFFFu;

// Bias adaptation: the first delta is damped by 700 and later ones are halved, then scaled up by
// delta / points. k climbs in steps of 36 while delta exceeds 455 ((36 - 1) * 26 / 2). For
// example, first = true, delta = 7000, points = 1: delta becomes 10, then 20, k stays 0, and the
// result is 36 * 20 / 58 = 12.
uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
        delta /= kBase - kTmin;
        k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// Clamps k - bias into [1, 26]. With bias 72, k = 36 gives 1. With bias 0, k = 36 gives 26.
uint32_t threshold(uint32_t k, uint32_t bias) {
    if (k <= bias) return kTmin;
    if (k >= bias + kTmax) return kTmax;
    return k - bias;
}

// Takes a label without its "xn--" prefix. Everything before the last '-' is copied as basic code
// points, and the rest is read as variable-length integers that give each insertion's code point
// and position. Returns nullopt on a non-ASCII basic part, a bad or truncated digit run, 32-bit
// overflow, or a result above U+10FFFF or in the surrogate range.
std::optional<std::u32string> punycode_decode(std::string_view input) {
    std::u32string out;
    // The last '-' is used because the basic part may itself contain hyphens. With no '-', the
    // whole input is digits. With "-abc", the basic part is empty and reading starts at 'a'.
    const size_t delimiter = input.rfind('-');
    size_t in = 0;
    if (delimiter != std::string_view::npos) {
        for (size_t j = 0; j < delimiter; ++j) {
            if (static_cast<unsigned char>(input[j]) >= 0x80) return std::nullopt;
            out += static_cast<char32_t>(input[j]);
        }
        in = delimiter + 1;
    }
    // n starts at 128, so the first delta is counted from just above the ASCII range.
    uint32_t n = kInitialN, i = 0, bias = kInitialBias;
    while (in < input.size()) {
        const uint32_t old_i = i;
        uint32_t w = 1;
        // Each digit is weighted by w. A digit below the threshold for this k ends the integer,
        // and otherwise w is multiplied by 36 - t.
        for (uint32_t k = kBase;; k += kBase) {
            if (in >= input.size()) return std::nullopt;
            const char c = input[in++];
            uint32_t digit = 0;
            if (c >= '0' && c <= '9') {
                // '0' to '9' stand for 26 to 35 and letters for 0 to 25, with either case
                // accepted.
                digit = static_cast<uint32_t>(c - '0') + 26;
            } else if (c >= 'a' && c <= 'z') {
                digit = static_cast<uint32_t>(c - 'a');
            } else if (c >= 'A' && c <= 'Z') {
                digit = static_cast<uint32_t>(c - 'A');
            } else {
                return std::nullopt;
            }
            // Checks that i + digit * w stays within 32 bits before adding.
            if (digit > (kMaxInt - i) / w) return std::nullopt;
            i += digit * w;
            const uint32_t t = threshold(k, bias);
            if (digit < t) break;
            if (w > kMaxInt / (kBase - t)) return std::nullopt;
            w *= kBase - t;
        }
        // count is the length after the coming insertion, which is the number of positions i can
        // fall into.
        const auto count = static_cast<uint32_t>(out.size() + 1);
        bias = adapt(i - old_i, count, old_i == 0);
        // i / count advances the code point and i % count is its position. For example, on an
        // empty output count is 1, so all of i goes into n and the position is 0.
        if (i / count > kMaxInt - n) return std::nullopt;
        n += i / count;
        i %= count;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        // ++i makes the next delta count from just after the inserted character.
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

// Writes the basic code points first, then a '-' if there were any. Then, for each next-smallest
// code point m ≥ n, delta grows by (m - n) * (handled + 1) plus one for every smaller code point
// passed before each occurrence of m, and delta is emitted as digits. The "xn--" prefix is left to
// the caller. Returns nullopt on overflow.
std::optional<std::string> punycode_encode(const std::u32string& input) {
    std::string out;
    for (char32_t c : input) {
        if (c < 0x80) out += static_cast<char>(c);
    }
    const auto basic = static_cast<uint32_t>(out.size());
    uint32_t handled = basic;
    // A label with no ASCII gets no delimiter at all.
    if (basic > 0) out += '-';
    uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
    while (handled < input.size()) {
        // m becomes the smallest code point not yet handled, that is, the smallest that is at
        // least n.
        uint32_t m = kMaxInt;
        for (char32_t c : input) {
            if (c >= n && c < m) m = c;
        }
        // Overflow check for delta + (m - n) * (handled + 1).
        if (m - n > (kMaxInt - delta) / (handled + 1)) return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : input) {
            // Every code point below n that comes before an occurrence of m adds one to delta. A
            // wrap to 0 means overflow.
            if (c < n && ++delta == 0) return std::nullopt;
            if (c == n) {
                uint32_t q = delta;
                // Emits q in the generalised base-36 form. Digits at or above the threshold carry
                // on, and the final digit below it ends the integer.
                for (uint32_t k = kBase;; k += kBase) {
                    const uint32_t t = threshold(k, bias);
                    if (q < t) break;
                    const uint32_t digit = t + (q - t) % (kBase - t);
                    // Digit values 0 to 25 become 'a' to 'z' and 26 to 35 become '0' to '9'.
                    out += static_cast<char>(digit < 26 ? 'a' + digit : '0' + digit - 26);
                    q = (q - t) / (kBase - t);
                }
                out += static_cast<char>(q < 26 ? 'a' + q : '0' + q - 26);
                // The first flag is true only for the first non-basic code point written, matching
                // the decoder's old_i == 0 test.
                bias = adapt(delta, handled + 1, handled == basic);
                delta = 0;
                ++handled;
            }
        }
        // After a full pass, delta counts the pass boundary and n moves past m, so the next search
        // skips it.
        ++delta;
        ++n;
    }
    return out;
}

// ---- The mapping table, one code point at a time through libidn2 ----

bool is_deviation(char32_t c) { return c == 0x00DF || c == 0x03C2 || c == 0x200C || c == 0x200D; }

// What UTS #46 maps a non-ASCII, non-deviation code point to; nullopt when the
// code point is disallowed. The code point is probed between two '0's so
// that libidn2's label tests (no leading combining mark, no leading or
// trailing hyphen) never see it at a label's edge; a digit composes with
// nothing, so the '0's come back untouched. Transitional processing differs
// from non-transitional only at the deviations, which never reach here, and
// it skips the IDNA2008 code point rules.
std::optional<std::u32string> idn2_mapping(char32_t cp) {
    // On both the success and failure paths, libidn2 hands back an allocated output that must go
    // through idn2_free.
    std::string probe = "0";
    append_utf8(probe, cp);
    probe += '0';
    uint8_t* output = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(probe.c_str()), &output, IDN2_TRANSITIONAL);
    // Any non-OK return code is treated as "disallowed".
    if (rc != IDN2_OK) {
        idn2_free(output);
        return std::nullopt;
    }
    const std::string ascii(reinterpret_cast<const char*>(output));
    idn2_free(output);
    std::u32string mapped;
    // The result is split on '.' because a code point's mapping may contain a dot. Each "xn--"
    // label is decoded back to code points, and the dots are put back between labels.
    size_t start = 0;
    while (true) {
        const size_t dot = ascii.find('.', start);
        const std::string_view label =
            std::string_view(ascii).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.size() >= 4 && label.substr(0, 4) == "xn--") {
            auto decoded = punycode_decode(label.substr(4));
            if (!decoded) return std::nullopt;
            mapped += *decoded;
        } else {
            for (char c : label) mapped += static_cast<char32_t>(c);
        }
        if (dot == std::string::npos) break;
        mapped += U'.';
        start = dot + 1;
    }
    // The two '0's must survive at both ends and are then stripped. For example, a probe decoded
    // back as "0é0" yields "é".
    if (mapped.size() < 2 || mapped.front() != U'0' || mapped.back() != U'0') return std::nullopt;
    return mapped.substr(1, mapped.size() - 2);
}

// Per-call memo of the table look-ups (no state outlives the call).
class Mapper {
public:
    // Scans the cache linearly. Disallowed code points are cached as nullopt too, so repeated ones
    // reach libidn2 only once.
    std::optional<std::u32string> map(char32_t cp) {
        for (const auto& [key, value] : cache_) {
            if (key == cp) return value;
        }
        auto value = idn2_mapping(cp);
        cache_.emplace_back(cp, value);
        return value;
    }
    // Status "valid" (or a deviation, valid in non-transitional processing).
    bool is_valid(char32_t cp) {
        // ASCII counts as valid except uppercase letters, which map to lowercase. Characters such
        // as '.' pass here, so the caller rejects '.' separately.
        if (cp < 0x80) return !(cp >= 'A' && cp <= 'Z');
        if (is_deviation(cp)) return true;
        auto mapped = map(cp);
        // Valid only when the code point maps to exactly itself. A code point that maps to
        // something else, or is disallowed, is not valid.
        return mapped && mapped->size() == 1 && (*mapped)[0] == cp;
    }

private:
    // Entries stay in lookup order and are searched linearly. The cache lives as long as one
    // Mapper, which is one uts46_to_ascii call.
    std::vector<std::pair<char32_t, std::optional<std::u32string>>> cache_;
};

// ASCII text is returned unchanged, since NFC never alters it. If GLib gives back null, the input
// is also returned unchanged.
std::u32string nfc(const std::u32string& s) {
    if (is_ascii(s)) return s;
    const std::string utf8 = u32_to_utf8(s);
    gchar* normal = g_utf8_normalize(utf8.data(), static_cast<gssize>(utf8.size()), G_NORMALIZE_NFC);
    if (!normal) return s;
    // g_utf8_normalize allocates its result, so it is released with g_free once converted.
    std::u32string out = utf8_to_u32(normal);
    g_free(normal);
    return out;
}

// The general categories Mn, Mc and Me. A label that starts with any of these is refused.
bool is_mark(char32_t c) {
    const GUnicodeType type = g_unichar_type(c);
    return type == G_UNICODE_NON_SPACING_MARK || type == G_UNICODE_SPACING_MARK || type == G_UNICODE_ENCLOSING_MARK;
}

// The CONTEXTJ rules for U+200C and U+200D.
bool joiners_ok(const Label& label) {
    // A ZWNJ or ZWJ right after a character of combining class 9 is accepted. Otherwise a ZWJ
    // fails, and a ZWNJ needs, skipping transparent (T) characters, a left-joining or dual-joining
    // neighbour on the left and a right-joining or dual-joining one on the right. For example, a
    // ZWNJ between two Latin letters fails, because neither neighbour is L, R or D.
    for (size_t i = 0; i < label.size(); ++i) {
        const char32_t c = label[i];
        if (c != 0x200C && c != 0x200D) continue;
        if (i > 0 && g_unichar_combining_class(label[i - 1]) == 9) continue;  // after a virama
        if (c == 0x200D) return false;
        auto joining = [](char32_t x) { return fribidi_get_joining_type(x); };
        bool left = false;
        // The j-- > 0 form walks j from i - 1 down to 0 without unsigned wrap-around.
        for (size_t j = i; j-- > 0;) {
            const FriBidiJoiningType t = joining(label[j]);
            if (t == FRIBIDI_JOINING_TYPE_T) continue;
            left = t == FRIBIDI_JOINING_TYPE_L || t == FRIBIDI_JOINING_TYPE_D;
            break;
        }
        bool right = false;
        for (size_t j = i + 1; j < label.size(); ++j) {
            const FriBidiJoiningType t = joining(label[j]);
            if (t == FRIBIDI_JOINING_TYPE_T) continue;
            right = t == FRIBIDI_JOINING_TYPE_R || t == FRIBIDI_JOINING_TYPE_D;
            break;
        }
        if (!left || !right) return false;
    }
    return true;
}

// Only the bidi classes the Bidi Rule names are kept. Every other FriBidi type becomes Other,
// which fails both branches of bidi_rule_ok.
enum class Bidi { L, R, AL, EN, AN, ES, CS, ET, NSM, BN, ON, Other };

Bidi bidi_class(char32_t c) {
    const FriBidiCharType t = fribidi_get_bidi_type(c);
    if (t == FRIBIDI_TYPE_LTR) return Bidi::L;
    if (t == FRIBIDI_TYPE_RTL) return Bidi::R;
    if (t == FRIBIDI_TYPE_AL) return Bidi::AL;
    if (t == FRIBIDI_TYPE_EN) return Bidi::EN;
    if (t == FRIBIDI_TYPE_AN) return Bidi::AN;
    if (t == FRIBIDI_TYPE_ES) return Bidi::ES;
    if (t == FRIBIDI_TYPE_CS) return Bidi::CS;
    if (t == FRIBIDI_TYPE_ET) return Bidi::ET;
    if (t == FRIBIDI_TYPE_NSM) return Bidi::NSM;
    if (t == FRIBIDI_TYPE_BN) return Bidi::BN;
    if (t == FRIBIDI_TYPE_ON) return Bidi::ON;
    return Bidi::Other;
}

// The six conditions of the Bidi Rule (RFC 5893 section 2) for one label.
bool bidi_rule_ok(const Label& label) {
    // An empty label passes, so "a." with a right-to-left label still has an acceptable empty last
    // part.
    if (label.empty()) return true;
    const Bidi first = bidi_class(label[0]);
    size_t end = label.size();
    while (end > 0 && bidi_class(label[end - 1]) == Bidi::NSM) --end;
    if (end == 0) return false;
    const Bidi last = bidi_class(label[end - 1]);
    // A right-to-left label may hold only R, AL, AN, EN, ES, CS, ET, ON, BN and NSM. EN and AN may
    // not both appear, and the label must end in R, AL, EN or AN. For example, Hebrew letters
    // followed by ASCII digits (EN) pass, but adding an Arabic-Indic digit (AN) fails.
    if (first == Bidi::R || first == Bidi::AL) {
        bool en = false, an = false;
        for (char32_t c : label) {
            const Bidi b = bidi_class(c);
            switch (b) {
                case Bidi::R: case Bidi::AL: case Bidi::ES: case Bidi::CS: case Bidi::ET: case Bidi::ON:
                case Bidi::BN: case Bidi::NSM:
                    break;
                case Bidi::EN: en = true; break;
                case Bidi::AN: an = true; break;
                default: return false;
            }
        }
        if (en && an) return false;
        return last == Bidi::R || last == Bidi::AL || last == Bidi::EN || last == Bidi::AN;
    }
    // In a bidi domain, a label that starts with neither L, R nor AL fails. This includes one that
    // starts with an ASCII digit.
    if (first != Bidi::L) return false;
    for (char32_t c : label) {
        switch (bidi_class(c)) {
            case Bidi::L: case Bidi::EN: case Bidi::ES: case Bidi::CS: case Bidi::ET: case Bidi::ON: case Bidi::BN:
            case Bidi::NSM:
                break;
            default: return false;
        }
    }
    // A left-to-right label must end in L or EN.
    return last == Bidi::L || last == Bidi::EN;
}

// This overload matches 'x' and 'n' in either case and is used for the strict check on the ASCII
// result. The Label overload below matches lowercase only, because mapped text is already
// lowercased.
bool starts_with_xn(std::string_view label) {
    return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
           label[3] == '-';
}

bool starts_with_xn(const Label& label) {
    return label.size() >= 4 && label[0] == U'x' && label[1] == U'n' && label[2] == U'-' && label[3] == U'-';
}

// Steps run in order: map each code point, NFC the whole string, split on '.', check each label
// and decode A-labels, apply the Bidi Rule across all labels, then write the ASCII form. Any
// failing step returns nullopt.
std::optional<std::string> uts46_to_ascii(std::string_view domain) {
    Mapper mapper;
    // 1. Map.
    std::u32string mapped;
    for (char32_t cp : utf8_to_u32(domain)) {
        if (cp < 0x80) {
            // ASCII only has its uppercase letters lowered by adding 32. Characters such as '_' or
            // ' ' pass through, as UseSTD3ASCIIRules is off.
            mapped += cp >= U'A' && cp <= U'Z' ? cp + 32 : cp;
        } else if (is_deviation(cp)) {
            // Deviations are kept as they are, as non-transitional processing requires.
            mapped += cp;
        } else {
            auto m = mapper.map(cp);
            if (!m) return std::nullopt;
            mapped += *m;
        }
    }
    // 2. Normalise.
    mapped = nfc(mapped);
    // 3. Break into labels; 4. convert A-labels and check every label.
    struct Part {
        Label unicode;
        bool was_alabel = false;
        std::string ascii;
    };
    std::vector<Part> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = mapped.find(U'.', start);
        // Empty labels are kept. "a..b" gives three parts with an empty middle one, and an empty
        // domain gives one empty part.
        parts.push_back({mapped.substr(start, dot == std::u32string::npos ? std::u32string::npos : dot - start), false, {}});
        if (dot == std::u32string::npos) break;
        start = dot + 1;
    }
    // The Bidi Rule applies to every label once any label holds R, AL or AN, so it can only be
    // checked in a second pass after all labels have been seen.
    bool bidi_domain = false;
    for (Part& part : parts) {
        // An A-label must be ASCII and decode to a non-empty, NFC-stable label that does not
        // itself start with "xn--". Every decoded code point must be valid and not '.'. The
        // original ASCII text is kept and written out as it is, not re-encoded.
        if (starts_with_xn(part.unicode)) {
            if (!is_ascii(part.unicode)) return std::nullopt;
            std::string ascii;
            for (char32_t c : part.unicode) ascii += static_cast<char>(c);
            auto decoded = punycode_decode(std::string_view(ascii).substr(4));
            // A bare "xn--" decodes to an empty label and is refused here.
            if (!decoded || decoded->empty()) return std::nullopt;
            part.ascii = std::move(ascii);
            part.unicode = std::move(*decoded);
            part.was_alabel = true;
            if (nfc(part.unicode) != part.unicode) return std::nullopt;
            if (starts_with_xn(part.unicode)) return std::nullopt;
            for (char32_t c : part.unicode) {
                if (c == U'.' || !mapper.is_valid(c)) return std::nullopt;
            }
        }
        // The leading-mark and joiner checks run on every label, using the decoded form of
        // A-labels.
        if (!part.unicode.empty() && is_mark(part.unicode[0])) return std::nullopt;
        if (!joiners_ok(part.unicode)) return std::nullopt;
        for (char32_t c : part.unicode) {
            const Bidi b = bidi_class(c);
            if (b == Bidi::R || b == Bidi::AL || b == Bidi::AN) bidi_domain = true;
        }
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        if (bidi_domain && !bidi_rule_ok(part.unicode)) return std::nullopt;
        if (i > 0) out += '.';
        // The kept A-label text is already lowercase, because the mapping step lowered all ASCII.
        if (part.was_alabel) {
            out += part.ascii;
        } else if (is_ascii(part.unicode)) {
            for (char32_t c : part.unicode) out += static_cast<char>(c);
        } else {
            // Non-ASCII labels are Punycode-encoded and given the "xn--" prefix.
            auto encoded = punycode_encode(part.unicode);
            if (!encoded) return std::nullopt;
            out += "xn--";
            out += *encoded;
        }
    }
    return out;
}

// Normalisation and Punycode take time quadratic in a label's length; no
// resolvable name comes near this (DNS stops at 253), so longer non-ASCII
// domains are refused rather than left to stall the caller.
constexpr size_t kMaxUnicodeDomainBytes = 4096;

}  // namespace

// A non-strict ASCII domain is only lowercased. Other domains go through UTS #46 if they are at
// most 4096 bytes, and anything longer yields nullopt. An empty result, including from empty
// input, is nullopt. Strict mode then adds the STD3, hyphen and length checks to whatever
// conversion produced.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
    std::optional<std::string> result;
    const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && !be_strict) {
        // An ASCII domain only needs lower-casing.
        result.emplace(domain);
        for (char& c : *result) c = detail::ascii_lower(c);
    } else if (domain.size() <= kMaxUnicodeDomainBytes) {
        // Invalid UTF-8 is repaired first, because utf8_to_u32 assumes well-formed input.
        result = uts46_to_ascii(detail::is_valid_utf8(domain) ? std::string(domain) : detail::to_valid_utf8(domain));
    }
    if (!result || result->empty()) return std::nullopt;
    if (be_strict) {
        // The strict options: hyphen rules, STD3 characters and DNS lengths.
        size_t label_start = 0;
        // i runs up to size() inclusive, so the last label is checked when the end is reached.
        for (size_t i = 0; i <= result->size(); ++i) {
            if (i < result->size() && (*result)[i] != '.') {
                const char c = (*result)[i];
                // STD3 allows only ASCII letters, digits and '-' outside the dots.
                if (!(detail::is_ascii_alpha(c) || detail::is_ascii_digit(c) || c == '-')) return std::nullopt;
                continue;
            }
            const std::string_view label = std::string_view(*result).substr(label_start, i - label_start);
            const bool last = i == result->size();
            // An empty label is allowed only as the last one, which means a trailing dot. "a."
            // passes and "a..b" fails. A label of 64 bytes or more fails.
            if ((label.empty() && !last) || label.size() > 63) return std::nullopt;
            if (!label.empty() && (label.front() == '-' || label.back() == '-')) return std::nullopt;
            // '-' in both the third and fourth positions is allowed only for an "xn--" prefix, in
            // any case. For example, "ab--c" fails.
            if (label.size() >= 4 && label[2] == '-' && label[3] == '-' && !starts_with_xn(label)) return std::nullopt;
            label_start = i + 1;
        }
        // At most 253 bytes, plus one for a trailing dot. For example, "a." counts as 2 against a
        // limit of 254.
        if (result->size() > 253 + (result->back() == '.' ? 1 : 0)) return std::nullopt;
    }
    return result;
}

}  // namespace vanto_ai::url
