// WHATWG URL Standard parsing and serialisation.
// Value types only: no exceptions, no global state, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vanto_ai::url {

enum class HostKind { Domain, IPv4, IPv6, Opaque, Empty };

struct Host {
    HostKind kind = HostKind::Empty;
    // Domain: the ASCII domain. Opaque: the percent-encoded opaque host. Empty: "".
    std::string domain;
    uint32_t ipv4 = 0;
    std::array<uint16_t, 8> ipv6{};

    // The host serializer: IPv6 in brackets, compressed.
    std::string serialize() const;
    bool operator==(const Host&) const = default;
};

struct Origin {
    // An opaque origin has no tuple; two opaque origins are never the same.
    bool opaque = true;
    std::string scheme;
    Host host;
    std::optional<uint16_t> port;

    // "null" for an opaque origin, else scheme://host[:port].
    std::string serialize() const;
    // Same origin: both tuples, compared as scheme, host and port.
    bool same_as(const Origin& other) const;
};

struct Url {
    std::string scheme;  // lower case, without ':'
    std::string username;
    std::string password;
    std::optional<Host> host;
    std::optional<uint16_t> port;  // none when absent or the scheme's default
    bool opaque_path = false;      // when true, path holds exactly one segment
    std::vector<std::string> path;
    std::optional<std::string> query;     // without '?'
    std::optional<std::string> fragment;  // without '#'

    bool is_special() const;
    bool has_credentials() const { return !username.empty() || !password.empty(); }

    std::string href() const;      // the URL serializer
    std::string protocol() const;  // "https:"
    std::string host_port() const; // host, plus ":port" when one is set (the `host` getter)
    std::string hostname() const;  // serialized host or ""
    std::string port_text() const; // "" or the digits
    std::string pathname() const;
    std::string search() const;  // "" or "?query" (empty query gives "")
    std::string hash() const;    // "" or "#fragment" (empty fragment gives "")
    Origin origin() const;
};

// Parses input against an optional base; nullopt is the standard's failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
std::optional<Url> parse(std::string_view input, std::string_view base);
// Why input doesn't parse against the base: the parser's description of the
// failure ("an empty host", "an invalid port number", ...); empty when it parses.
std::string parse_failure(std::string_view input, const Url* base = nullptr);

// The special schemes' default ports (ftp 21, http/ws 80, https/wss 443).
std::optional<uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// application/x-www-form-urlencoded parsing: '+' is a space, escapes decoded,
// invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, FormUrlencoded };
// Percent-encodes every byte of UTF-8 input that the set contains (upper-case hex).
std::string percent_encode(std::string_view input, EncodeSet set);
// Decodes %XX escapes; other bytes pass unchanged.
std::string percent_decode(std::string_view input);

// The standard's "domain to ASCII" with beStrict false (UTS #46 through libidn2).
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

// The host parser on its own: a bracketed IPv6 address, an opaque host when
// is_opaque (hosts of non-special URLs), else a domain or an IPv4 address.
std::optional<Host> parse_host(std::string_view input, bool is_opaque = false);

// The application/x-www-form-urlencoded serializer ('+' for a space).
std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace vanto_ai::url
