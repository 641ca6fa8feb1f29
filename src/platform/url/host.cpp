// The host parser (domains, IPv4, IPv6, opaque hosts) and the host serializer.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/url/url.h"
#include "platform/url/url_internal.h"

namespace vanto_ai::url {
namespace {

using detail::hex_value;
using detail::is_ascii_digit;
using detail::is_ascii_hex;

// These characters are refused in every host; an opaque host is checked against these alone.
bool is_forbidden_host(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain(unsigned char c) {
    // Domains also refuse all C0 controls, '%' and DEL; parse_host applies this to the result of
    // domain_to_ascii.
    return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The IPv4 number parser; values above 2^32 saturate (they fail later anyway).
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    // A 0x or 0X prefix selects hex, and a leading 0 with more digits selects octal, so 0x7f is
    // 127 and 010 is 8; a bare 0x leaves no digits and yields 0.
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    uint64_t value = 0;
    for (char c : input) {
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex(c)) {
            digit = static_cast<unsigned>(hex_value(c));
        } else if (radix != 16 && c >= '0' && c < static_cast<char>('0' + radix)) {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        // Capping at 2^40 keeps value * radix far below the uint64_t limit for any number of
        // digits, while staying above every limit parse_ipv4 accepts.
        if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
    }
    return value;
}

bool ends_in_number(std::string_view input) {
    // One trailing dot is dropped before the last label is taken, so 1.2.3.4. still ends in a
    // number.
    if (!input.empty() && input.back() == '.') {
        input.remove_suffix(1);
        if (input.empty()) return false;  // a lone "." is one empty part
    }
    const size_t dot = input.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_ascii_digit(c);
        if (digits) return true;
    }
    // A label of plain digits is a number; otherwise it counts only if it parses in hex or octal,
    // so foo.0x10 ends in a number, while example.com and an empty last label do not.
    return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view input) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = input.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(input.substr(start));
            break;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
    // One empty part left by a final dot is dropped; an empty part anywhere else fails in
    // parse_ipv4_number.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // Every part but the last must be a byte, and the last fills the remaining bytes: for 127.1
    // the limit is 2^24 and the result is 127 << 24 | 1, that is 127.0.0.1.
    const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    uint64_t ipv4 = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<uint32_t>(ipv4);
}

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    size_t p = 0;
    const size_t n = input.size();
    auto at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // A leading colon must be '::'; piece is advanced before compress is set, so the skipped
        // slot makes '::' stand for at least one zero piece.
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // The first colon of a middle '::' is consumed after the preceding piece, so a colon
            // seen here is the second one; a second '::' fails.
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        // Up to four hex digits form a piece; a fifth is left as a character that is neither ':',
        // '.' nor the end, and it fails below.
        while (length < 4 && is_ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // A '.' after the digits means an embedded IPv4 address: p backs up to reread those
            // digits as decimal, and the address must start no later than piece 6.
            p -= length;
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (at(p) != -1) {
                int v4 = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                while (is_ascii_digit(at(p))) {
                    const int number = at(p) - '0';
                    if (v4 == -1) {
                        v4 = number;
                    } else if (v4 == 0) {
                        return std::nullopt;
                    } else {
                        v4 = v4 * 10 + number;
                    }
                    if (v4 > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v4);
                ++seen;
                // Two decimal parts fill one piece, high byte first; exactly four parts are
                // required.
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is compressed.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // The colon written after the previous piece plus this one make '::', and at index 0
            // both are written here; i moves to the run's last slot so the loop's ++i passes it.
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        const uint16_t v = a[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned d = (v >> shift) & 15u;
            // Leading zero digits are dropped, but the last digit is always written, so 0x0db8
            // prints db8 and 0 prints 0.
            if (d != 0 || started || shift == 0) {
                out += kHex[d];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    return out;
}

}  // namespace

std::string Host::serialize() const {
    switch (kind) {
        case HostKind::IPv4: {
            std::string out;
            for (int shift = 24; shift >= 0; shift -= 8) {
                out += std::to_string((ipv4 >> shift) & 0xFFu);
                if (shift != 0) out += '.';
            }
            return out;
        }
        case HostKind::IPv6:
            return "[" + serialize_ipv6(ipv6) + "]";
        case HostKind::Domain:
        case HostKind::Opaque:
            return domain;
        case HostKind::Empty:
            return {};
    }
    return {};
}

std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
    Host host;
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        host.kind = HostKind::IPv6;
        host.ipv6 = *address;
        return host;
    }
    if (is_opaque) {
        for (char c : input) {
            if (is_forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
        }
        // An opaque host is checked for forbidden characters, then kept with C0 controls, DEL and
        // non-ASCII bytes percent-encoded; an empty one becomes an Empty host.
        host.kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
        detail::append_encoded(host.domain, input, EncodeSet::C0Control);
        return host;
    }
    if (input.empty()) return std::nullopt;
    // A domain is percent-decoded and repaired to valid UTF-8 before domain_to_ascii, and its
    // forbidden characters are checked on that result.
    const std::string domain = detail::to_valid_utf8(percent_decode(input));
    auto ascii = domain_to_ascii(domain, false);
    if (!ascii) return std::nullopt;
    for (char c : *ascii) {
        if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::nullopt;
        host.kind = HostKind::IPv4;
        host.ipv4 = *v4;
        return host;
    }
    host.kind = HostKind::Domain;
    host.domain = std::move(*ascii);
    return host;
}

namespace detail {

std::string_view host_failure_text(std::string_view input, bool is_opaque) {
    // The host parser's steps again, to name the one that refuses.
    if (!input.empty() && input.front() == '[') return "an invalid IPv6 address";
    if (is_opaque) return "a forbidden character in the host";
    if (input.empty()) return "an empty host";
    auto ascii = domain_to_ascii(to_valid_utf8(percent_decode(input)), false);
    if (!ascii) return "an invalid international domain name";
    for (char c : *ascii)
        if (is_forbidden_domain(static_cast<unsigned char>(c))) return "a forbidden character in the domain";
    if (ends_in_number(*ascii)) return "an invalid IPv4 address";
    return "an invalid host";
}

}  // namespace detail

}  // namespace vanto_ai::url
