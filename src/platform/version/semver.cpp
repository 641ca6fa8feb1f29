/*
 * Parses the strict Semantic Versioning text form into SemVer, writes it back out and orders
 * versions by precedence. parse_semver cuts off build metadata at the first '+', then the
 * pre-release at the first '-', checks the three core numbers with parse_number and the
 * identifiers with is_identifier_char, and to_string rejoins the lists with join. The comparison
 * reads the core numbers first and only then the pre-release identifiers; build metadata never
 * enters it.
 */
#include "platform/version/semver.h"

#include <charconv>

namespace vanto_ai {
namespace {

// Empty text is not a number, so an empty field or identifier never passes as numeric.
bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric field or identifier: digits, no leading zero (unless it is "0"), fits 64 bits.
std::optional<uint64_t> parse_number(std::string_view s) {
    // "0" passes but "07" and "" fail; from_chars then rejects values over 64 bits, such as
    // "18446744073709551616", with a range error.
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Keeps empty pieces, so "1..2" gives "1", "", "2" and "" gives one empty piece; the callers
// reject those rather than having them vanish.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '.';
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string SemVer::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + join(pre);
    if (!build.empty()) out += "+" + join(build);
    return out;
}

// Reads only the last identifier through parse_number: "build.11" gives 11, while "rc.01" and
// "beta" give nothing.
std::optional<uint64_t> SemVer::build_number() const {
    if (pre.empty()) return std::nullopt;
    return parse_number(pre.back());
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A version without pre-release identifiers is the release and sorts after them.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
    for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const std::string& x = a.pre[i];
        const std::string& y = b.pre[i];
        bool xn = is_digits(x), yn = is_digits(y);
        if (xn && yn) {
            // No leading zeros, so the longer one is larger; equal lengths compare as text.
            if (auto c = x.size() <=> y.size(); c != 0) return c;
            // Digit strings of equal length order as text exactly as they would as numbers ("19"
            // before "21"), with no limit on their size.
            if (auto c = x.compare(y) <=> 0; c != 0) return c;
        } else if (xn != yn) {
            // A numeric identifier sorts before an alphanumeric one, so "1" < "alpha".
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // When all shared identifiers are equal the longer list is larger, so 1.0.0-alpha <
    // 1.0.0-alpha.1.
    return a.pre.size() <=> b.pre.size();
}

Result<SemVer> parse_semver(std::string_view text) {
    auto fail = [&](std::string_view why) {
        return make_error("\"" + std::string(text) + "\" is not a semantic version: " + std::string(why));
    };
    SemVer v;
    std::string_view rest = text;
    std::string_view build_part, pre_part;
    bool has_build = false, has_pre = false;
    // The '+' is cut off first, so a '-' inside build metadata stays there: "1.0.0+build-5" has no
    // pre-release.
    if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
        build_part = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        has_build = true;
    }
    // The first '-' starts the pre-release and later dashes belong to identifiers: "1.0.0-rc-1.2"
    // gives "rc-1" and "2"; "1.0.0-" fails on its empty identifier.
    if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
        pre_part = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        has_pre = true;
    }
    auto core = split(rest, '.');
    if (core.size() != 3) return fail("expected MAJOR.MINOR.PATCH");
    uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (size_t i = 0; i < 3; ++i) {
        auto n = parse_number(core[i]);
        if (!n) return fail("version numbers are digits without leading zeros");
        *fields[i] = *n;
    }
    auto identifiers = [&](std::string_view part, bool numeric_rule, std::vector<std::string>& out) -> bool {
        for (auto id : split(part, '.')) {
            if (id.empty()) return false;
            for (char c : id)
                if (!is_identifier_char(c)) return false;
            // Only all-digit identifiers lose a leading zero: "01" fails in a pre-release while
            // "01a" passes, and build metadata allows both.
            if (numeric_rule && id.size() > 1 && id[0] == '0' && is_digits(id)) return false;
            out.emplace_back(id);
        }
        return true;
    };
    if (has_pre && !identifiers(pre_part, true, v.pre))
        return fail("pre-release identifiers are non-empty [0-9A-Za-z-] and numbers have no leading zeros");
    if (has_build && !identifiers(build_part, false, v.build))
        return fail("build metadata identifiers are non-empty [0-9A-Za-z-]");
    return v;
}

}  // namespace vanto_ai
