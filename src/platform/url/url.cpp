// The basic URL parser (its state machine), the URL serializer, the parts'
// getters and origins.
#include "platform/url/url.h"

#include <string>

#include "platform/url/url_internal.h"

namespace vanto_ai::url {
namespace {

using detail::ascii_lower;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

// Returned by at() outside the input. It can never be a byte value, because bytes are read as
// unsigned char (0 to 255).
constexpr int kEof = -1;

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// A letter followed by ':' or '|'. The normalised form below accepts only ':'.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// True when the two-character drive letter is the whole string or is followed by '/', '\\', '?' or
// '#'. "c:/x" and "c:" pass, and "c:x" fails.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// ASCII case-insensitive comparison, so "%2E" and "%2e" match alike.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// A file URL whose path is only a normalised drive letter keeps it, so ".." cannot climb above
// "c:". Any other non-empty path loses its last segment.
void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

// Leading and trailing C0 controls and spaces go, then every tab and newline.
std::string preprocess(std::string_view input) {
    // Bytes up to 0x20 are trimmed from both ends. Tab, LF and CR are then removed anywhere, and
    // invalid UTF-8 is repaired last.
    size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
        const char c = input[i];
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    if (!detail::is_valid_utf8(out)) return detail::to_valid_utf8(out);
    return out;
}

// `why`, when given, receives the description of a failure.
std::optional<Url> basic_parse(std::string_view raw, const Url* base, std::string_view* why = nullptr) {
    // Records the description, if asked, and yields the nullopt return value.
    auto fail = [why](std::string_view text) -> std::optional<Url> {
        if (why) *why = text;
        return std::nullopt;
    };
    const std::string input = preprocess(raw);
    const size_t n = input.size();
    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    // p may step one before the start (the standard's "pointer - 1" then increase).
    ptrdiff_t p = 0;
    // Positions -1 and n both read as kEof, so stepping back from the start or reaching the end
    // needs no special case.
    auto at = [&](ptrdiff_t i) -> int {
        return i >= 0 && static_cast<size_t>(i) < n ? static_cast<unsigned char>(input[static_cast<size_t>(i)]) : kEof;
    };
    // The text after the current character, used to peek ahead. It is empty at the end of the
    // input.
    auto remaining = [&]() -> std::string_view {
        const size_t from = static_cast<size_t>(p + 1);
        return from <= n ? std::string_view(input).substr(from) : std::string_view();
    };
    // The text from the current character on, used for the drive-letter tests.
    auto rest_from_pointer = [&]() -> std::string_view {
        const size_t from = static_cast<size_t>(p);
        return from <= n ? std::string_view(input).substr(from) : std::string_view();
    };
    // Kept apart from url.scheme because the scheme may be copied from the base mid-parse.
    bool special = false;

    // p advances after every state. A state that sets --p makes the next state reread the same
    // character, including kEof, so each state that steps back from the end still sees the end.
    for (;; ++p) {
        const int c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (is_ascii_alpha(c)) {
                    buffer += ascii_lower(static_cast<char>(c));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    // Stepping back lets NoScheme reread the first character.
                    --p;
                }
                break;

            case State::Scheme:
                if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += ascii_lower(static_cast<char>(c));
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    special = is_special_scheme(url.scheme);
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (special && base && base->scheme == url.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (special) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (!remaining().empty() && remaining()[0] == '/') {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        // Everything up to '?' or '#' becomes a single segment, as in
                        // "mailto:a@b".
                        url.opaque_path = true;
                        url.path.assign(1, std::string());
                        state = State::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    // After the loop's increment, parsing restarts from position 0 as a
                    // scheme-less relative input.
                    p = -1;
                }
                break;

            case State::NoScheme:
                // Relative input needs a base. A base with an opaque path accepts only
                // fragment-only input.
                if (!base || (base->opaque_path && c != '#'))
                    return fail(base ? "a relative URL whose base can't have one" : "a relative URL without a base");
                // For example, base "mailto:x" with input "#y" keeps the base's scheme, path and
                // query and starts a new fragment.
                if (base->opaque_path && c == '#') {
                    url.scheme = base->scheme;
                    special = is_special_scheme(url.scheme);
                    url.opaque_path = true;
                    url.path = base->path;
                    url.query = base->query;
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (base->scheme != "file") {
                    state = State::Relative;
                    --p;
                } else {
                    state = State::File;
                    --p;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                // "//" under the base's own special scheme goes to the authority. Anything else is
                // relative, and ++p skips the second slash.
                if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Relative:
                url.scheme = base->scheme;
                special = is_special_scheme(url.scheme);
                if (c == '/' || (special && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = std::string();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        shorten_path(url);
                        state = State::Path;
                        --p;
                    }
                }
                break;

            case State::RelativeSlash:
                if (special && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    // A single leading slash, as in "/x", keeps the base's authority but not its
                    // path.
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = State::Path;
                    --p;
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
                    ++p;
                } else {
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::Authority:
                // Each '@' flushes the buffer into the credentials, encoded with the userinfo set.
                // The first ':' across all flushes switches from username to password, and later
                // colons are encoded. From the second '@' on, "%40" is put in front of the buffer,
                // so the earlier '@' is kept as part of the credentials.
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char ch : buffer) {
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        detail::append_encoded(password_token_seen ? url.password : url.username,
                                               std::string_view(&ch, 1), EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return fail("an empty host");
                    p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Host:
                // Colons inside brackets belong to an IPv6 literal such as "[::1]". Outside
                // brackets, a colon ends the host and starts the port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail("an empty host");
                    // The second argument is true for non-special schemes.
                    auto host = parse_host(buffer, !special);
                    if (!host) return fail(detail::host_failure_text(buffer, !special));
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --p;
                    // Only special schemes refuse an empty host here. A non-special scheme passes
                    // the empty buffer on to parse_host.
                    if (special && buffer.empty()) return fail("an empty host");
                    auto host = parse_host(buffer, !special);
                    if (!host) return fail(detail::host_failure_text(buffer, !special));
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Port:
                // A buffer holding only "0" is overwritten by the next digit. For example, "00080"
                // builds "0", "0", "0", "8", "80", and 6 real digits such as "123456" fail at the
                // sixth.
                if (is_ascii_digit(c)) {
                    // Leading zeros do not count towards the length limit.
                    if (!(buffer == "0")) {
                        buffer += static_cast<char>(c);
                    } else {
                        buffer[0] = static_cast<char>(c);
                    }
                    if (buffer.size() > 5) return fail("an invalid port number");
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    // An empty port, as in "h:/", leaves url.port untouched.
                    if (!buffer.empty()) {
                        unsigned long value = 0;
                        for (char d : buffer) value = value * 10 + static_cast<unsigned long>(d - '0');
                        if (value > 65535) return fail("an invalid port number");
                        const auto port = static_cast<uint16_t>(value);
                        const auto def = default_port(url.scheme);
                        if (def && *def == port) {
                            url.port.reset();
                        } else {
                            url.port = port;
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    // Any other character, such as a letter, makes the port invalid.
                    return fail("an invalid port number");
                }
                break;

            case State::File:
                url.scheme = "file";
                special = true;
                url.host = Host{};
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base && base->scheme == "file") {
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = std::string();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        if (!starts_with_windows_drive_letter(rest_from_pointer())) {
                            shorten_path(url);
                        } else {
                            url.path.clear();
                        }
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base && base->scheme == "file") {
                        url.host = base->host;
                        if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base->path.empty() &&
                            is_normalized_windows_drive_letter(base->path[0])) {
                            url.path.push_back(base->path[0]);
                        }
                    }
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    // After "//", text up to a terminator is the host. A drive letter such as "c:"
                    // there becomes a path segment, and an empty host stays empty.
                    if (is_windows_drive_letter(buffer)) {
                        // The drive-letter quirk: buffer stays and becomes the first segment.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host = Host{};
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return fail(detail::host_failure_text(buffer, false));
                        // "localhost" as a file host is replaced by the empty host.
                        if (host->kind == HostKind::Domain && host->domain == "localhost") host = Host{};
                        url.host = std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::PathStart:
                // Special schemes always go on to Path and consume one leading '/' or '\\'.
                // Non-special ones handle '?' and '#' here, and kEof leaves the path empty.
                if (special) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path:
                if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    // ".." pops a segment and "." adds nothing. When either ends the input or
                    // comes before '?' or '#', an empty segment is pushed so the trailing slash
                    // stays. For example, "/a/b/.." gives ["a", ""], which is "/a/".
                    if (is_double_dot(buffer)) {
                        shorten_path(url);
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot(buffer)) {
                        if (!slash) url.path.emplace_back();
                    } else {
                        // The first segment of a file path that is a drive letter is normalised,
                        // so "c|" becomes "c:".
                        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
                        url.path.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = std::string();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    }
                } else {
                    const char ch = static_cast<char>(c);
                    // Each byte is encoded as it arrives, so a multi-byte character is handled
                    // byte by byte.
                    detail::append_encoded(buffer, std::string_view(&ch, 1), EncodeSet::Path);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c == ' ') {
                    // A space just before the query or fragment is kept visible.
                    const std::string_view rest = remaining();
                    if (!rest.empty() && (rest[0] == '?' || rest[0] == '#')) {
                        url.path[0] += "%20";
                    } else {
                        url.path[0] += ' ';
                    }
                } else if (c != kEof) {
                    const char ch = static_cast<char>(c);
                    // Opaque path bytes are appended to the single segment with only the C0
                    // control set.
                    detail::append_encoded(url.path[0], std::string_view(&ch, 1), EncodeSet::C0Control);
                }
                break;

            case State::Query:
                if (c == '#' || c == kEof) {
                    // Query bytes are buffered raw and encoded together at '#' or the end. Special
                    // schemes use the special query set.
                    detail::append_encoded(*url.query, buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Fragment:
                if (c != kEof) {
                    const char ch = static_cast<char>(c);
                    // Fragment bytes are encoded one at a time with the fragment set.
                    detail::append_encoded(*url.fragment, std::string_view(&ch, 1), EncodeSet::Fragment);
                }
                break;
        }
        // The loop ends once the position at or past the end has been handled. A state that
        // stepped back from the end runs again before this exit.
        if (p >= static_cast<ptrdiff_t>(n)) break;
    }
    return url;
}

std::string path_string(const Url& url) {
    // An opaque path is its single segment. Otherwise each segment is preceded by '/', so [] gives
    // "" and [""] gives "/".
    if (url.opaque_path) return url.path.empty() ? std::string() : url.path[0];
    std::string out;
    for (const auto& segment : url.path) {
        out += '/';
        out += segment;
    }
    return out;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Only http, ws, https, wss and ftp have a default. file and non-special schemes get nullopt.
std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::optional<Url> parse(std::string_view input, const Url* base) { return basic_parse(input, base); }

// Returns an empty string when the input parses. Otherwise it returns the recorded description, or
// a generic one if none was recorded.
std::string parse_failure(std::string_view input, const Url* base) {
    std::string_view why;
    if (basic_parse(input, base, &why)) return {};
    return why.empty() ? std::string("an invalid URL") : std::string(why);
}

std::optional<Url> parse(std::string_view input, std::string_view base) {
    // The base string is parsed with no base of its own. A failure of either parse yields nullopt.
    auto base_url = basic_parse(base, nullptr);
    if (!base_url) return std::nullopt;
    return basic_parse(input, &*base_url);
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
    std::string out = scheme;
    out += ':';
    // With a host, the output has "//", the credentials if present (with ':' only before a
    // non-empty password), the host and any port.
    if (host) {
        out += "//";
        if (has_credentials()) {
            out += username;
            if (!password.empty()) {
                out += ':';
                out += password;
            }
            out += '@';
        }
        out += host->serialize();
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        out += "/.";
    }
    out += path_string(*this);
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_port() const {
    if (!host) return {};
    std::string out = host->serialize();
    if (port) out += ":" + std::to_string(*port);
    return out;
}

std::string Url::hostname() const { return host ? host->serialize() : std::string(); }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::pathname() const { return path_string(*this); }

// An empty query gives "" just as a missing one does. hash() treats the fragment the same way.
std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string(); }

std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }

Origin Url::origin() const {
    Origin origin;
    // The path is parsed as a URL on its own. Only an http or https result lends its origin, and
    // anything else leaves the default Origin.
    if (scheme == "blob") {
        // A blob URL's origin is that of the http(s) URL it wraps.
        auto inner = parse(path_string(*this));
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
        return origin;
    }
    // Only these five schemes get a tuple origin with opaque cleared. file and all others keep the
    // default Origin.
    if (scheme == "ftp" || scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss") {
        origin.opaque = false;
        origin.scheme = scheme;
        // A missing host is taken as the empty Host.
        origin.host = host.value_or(Host{});
        origin.port = port;
    }
    return origin;
}

std::string Origin::serialize() const {
    if (opaque) return "null";
    std::string out = scheme + "://" + host.serialize();
    if (port) out += ":" + std::to_string(*port);
    return out;
}

bool Origin::same_as(const Origin& other) const {
    // An opaque origin is never the same as any origin, not even itself.
    if (opaque || other.opaque) return false;
    return scheme == other.scheme && host == other.host && port == other.port;
}

}  // namespace vanto_ai::url
