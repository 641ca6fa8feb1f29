// Percent-encoding sets, percent-decoding, UTF-8 repair and the
// application/x-www-form-urlencoded parser and serializer.
#include <array>
#include <cstdint>

#include "platform/url/url.h"
#include "platform/url/url_internal.h"

namespace vanto_ai::url {
namespace detail {
namespace {

constexpr bool set_contains(unsigned c, EncodeSet set) {
    // Each set is built from the one before, so Query, Path, Userinfo, Component and
    // FormUrlencoded each contain the previous one, while Fragment and SpecialQuery branch off C0
    // and Query; C0 covers every byte below 0x20 or above 0x7E, so DEL and all non-ASCII bytes are
    // included.
    const bool c0 = c < 0x20 || c > 0x7E;
    const bool fragment = c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    const bool query = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    const bool special_query = query || c == '\'';
    const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    const bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                          (c >= '[' && c <= '^') || c == '|';
    const bool component = userinfo || (c >= '$' && c <= '&') || c == '+' || c == ',';
    const bool form = component || c == '!' || (c >= '\'' && c <= ')') || c == '~';
    switch (set) {
        case EncodeSet::C0Control: return c0;
        case EncodeSet::Fragment: return fragment;
        case EncodeSet::Query: return query;
        case EncodeSet::SpecialQuery: return special_query;
        case EncodeSet::Path: return path;
        case EncodeSet::Userinfo: return userinfo;
        case EncodeSet::Component: return component;
        case EncodeSet::FormUrlencoded: return form;
    }
    // Reached only for a value outside the listed sets, and the byte then counts as in the set.
    return true;
}

// One bit per set for each byte, computed at compile time (immutable).
constexpr std::array<uint8_t, 256> kSets = [] {
    // Bit s of table[c] holds set_contains for the set whose value is s; eight bits fill one
    // uint8_t, so set values must stay within 0..7.
    std::array<uint8_t, 256> table{};
    for (unsigned c = 0; c < 256; ++c) {
        for (unsigned s = 0; s < 8; ++s) {
            if (set_contains(c, static_cast<EncodeSet>(s))) table[c] = static_cast<uint8_t>(table[c] | (1u << s));
        }
    }
    return table;
}();

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) {
    return (kSets[c] >> static_cast<unsigned>(set)) & 1u;
}

void append_encoded(std::string& out, std::string_view input, EncodeSet set) {
    for (char ch : input) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_encode_set(c, set)) {
            out += '%';
            // Bytes in the set become uppercase hex: a space under Query becomes %20, since 0x20
            // >> 4 = 2 and 0x20 & 15 = 0.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
}


}  // namespace detail

std::string percent_encode(std::string_view input, EncodeSet set) {
    std::string out;
    out.reserve(input.size());
    detail::append_encoded(out, input, set);
    return out;
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        // Only a '%' followed by two hex digits decodes, e.g. %41 to A; %4 at the end or %zz is
        // copied unchanged, and the decoded bytes are not checked as UTF-8.
        if (input[i] == '%' && i + 2 < input.size() && detail::is_ascii_hex(input[i + 1]) &&
            detail::is_ascii_hex(input[i + 2])) {
            out += static_cast<char>(detail::hex_value(input[i + 1]) * 16 + detail::hex_value(input[i + 2]));
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    auto decode = [](std::string_view part) {
        // '+' becomes a space before percent-decoding, so an encoded %2B still decodes to a
        // literal plus.
        std::string plus(part);
        for (char& c : plus) {
            if (c == '+') c = ' ';
        }
        return detail::to_valid_utf8(percent_decode(plus));
    };
    size_t start = 0;
    // The <= bound lets the sequence after the final '&' be read; empty sequences are skipped, so
    // a=1&&b gives (a, 1) and (b, empty).
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view sequence = query.substr(start, end - start);
        if (!sequence.empty()) {
            // Only the first '=' splits, so k=a=b gives (k, a=b).
            const size_t eq = sequence.find('=');
            if (eq == std::string_view::npos) {
                out.emplace_back(decode(sequence), std::string());
            } else {
                out.emplace_back(decode(sequence.substr(0, eq)), decode(sequence.substr(eq + 1)));
            }
        }
        start = end + 1;
    }
    return out;
}

std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    auto append = [&out](std::string_view text) {
        const std::string valid = detail::to_valid_utf8(text);
        for (char ch : valid) {
            // Spaces become '+', and every other byte goes through FormUrlencoded one at a time,
            // so a literal '+' becomes %2B; (a b, x+y) serializes as a+b=x%2By.
            if (ch == ' ') {
                out += '+';
            } else {
                detail::append_encoded(out, std::string_view(&ch, 1), EncodeSet::FormUrlencoded);
            }
        }
    };
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) out += '&';
        append(pairs[i].first);
        // '=' is written even for an empty value, so (a, empty) gives a=.
        out += '=';
        append(pairs[i].second);
    }
    return out;
}

}  // namespace vanto_ai::url
