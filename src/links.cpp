/*
 * Decodes UTF-8, trims white space, reads the endpoint overrides and tests URL origins, and holds
 * the main window's policies for navigation, new windows, refused windows and downloads.
 * main_navigation_guard parses each target and starts a sign-out through the supplied starter when
 * a web-app path is a logout path. It lets internal URLs load and passes the rest to
 * open_external, which opens only http, https and mailto. A download that starts is moved to a
 * free name in the downloads folder, trying numbered names from 2 upward.
 */
#include "links.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "agent/agent.h"
#include "agent/signin.h"
#include "platform/shell/downloads.h"

namespace vanto_ai {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when ill-formed.
size_t utf8_sequence(std::string_view s, size_t i, char32_t& cp) {
    // Reads bytes as unsigned so the masks below compare correctly.
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    size_t len;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so the sequence is
        // ill-formed.
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is ill-formed.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Surrogates and values past 0x10FFFF are rejected even when their bytes are well formed.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool valid_utf8(std::string_view s) {
    char32_t cp;
    // Empty text is valid; any ill-formed sequence makes the whole text invalid.
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_sequence(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    // The ASCII controls 0x09 to 0x0D, space, NEL, NBSP and the listed higher spaces and
    // separators.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Trims white space at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view s) {
    // Leading: walk forward over white-space code points.
    char32_t cp;
    size_t start = 0;
    // Stops at the first code point that is not white space, or at an ill-formed sequence.
    while (start < s.size()) {
        size_t n = utf8_sequence(s, start, cp);
        if (n == 0 || !is_white_space(cp)) break;
        start += n;
    }
    s.remove_prefix(start);
    // Trailing: step back to each code point's first byte.
    while (!s.empty()) {
        // Steps back over continuation bytes to a lead byte; if that sequence does not end exactly
        // at the text's end, trimming stops.
        size_t begin = s.size() - 1;
        while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
        size_t n = utf8_sequence(s, begin, cp);
        if (n == 0 || begin + n != s.size() || !is_white_space(cp)) break;
        s.remove_suffix(n);
    }
    return s;
}

std::optional<std::string_view> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string_view text(v);
    if (!valid_utf8(text)) return std::nullopt;
    return text;
}

// The ports that count when a URL names none.
std::optional<uint16_t> known_default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

}  // namespace

url::Url endpoint_from_env(std::optional<std::string_view> value, std::string_view fallback) {
    if (value) {
        std::string_view trimmed = trim_white_space(*value);
        std::string_view text = trimmed;
        while (!text.empty() && text.back() == '/') text.remove_suffix(1);
        // Only white space counts as nothing; only slashes becomes "/", which fails to parse.
        if (!trimmed.empty()) {
            std::string candidate(text);
            candidate += '/';
            if (auto parsed = url::parse(candidate); parsed && (parsed->scheme == "http" || parsed->scheme == "https"))
                return *parsed;
        }
    }
    auto parsed = url::parse(fallback);
    if (!parsed) {
        std::fputs("a valid default\n", stderr);
        std::abort();
    }
    return *parsed;
}

Endpoints load_endpoints() {
    auto web_app_value = env_value(kWebAppUrlVar);
    auto control_value = env_value(kControlUrlVar);
    Endpoints e{endpoint_from_env(web_app_value, kDefaultWebAppUrl),
                endpoint_from_env(control_value, kDefaultControlUrl)};
    return e;
}

std::string origin_pattern(const url::Url& u) {
    std::string out = u.scheme + "://";
    if (u.host) out += u.host->serialize();
    if (u.port && u.port != known_default_port(u.scheme)) out += ":" + std::to_string(*u.port);
    out += "/*";
    return out;
}

bool same_origin(const url::Url& a, const url::Url& b) {
    if (a.scheme != b.scheme) return false;
    if (a.host.has_value() != b.host.has_value()) return false;
    if (a.host && !(*a.host == *b.host)) return false;
    auto port_a = a.port ? a.port : known_default_port(a.scheme);
    auto port_b = b.port ? b.port : known_default_port(b.scheme);
    return port_a == port_b;
}

bool is_internal_url(const Endpoints& endpoints, const url::Url& u, const os::PlatformProfile& profile) {
    const std::string& s = u.scheme;
    // A blob: page is the document of whoever made it: inside only when the
    // origin it carries is the web app's or the control service's.
    if (s == "blob") {
        const url::Origin origin = u.origin();
        return origin.same_as(endpoints.web_app.origin()) || origin.same_as(endpoints.control.origin());
    }
    if (s == "data" || s == "about" || s == profile.asset_scheme) return true;
    if (s != "http" && s != "https") return false;
    if (profile.asset_http_host && u.host && u.host->serialize() == *profile.asset_http_host) return true;
    return same_origin(u, endpoints.web_app) || same_origin(u, endpoints.control);
}

// ---- The main window's policy ----

void start_sign_out_thread(shell::AppHandle app) {
    // The thread is detached, so nothing waits for the sign-out to finish.
    try {
        std::thread(agent::sign_out_worker_thread, std::move(app)).detach();
    } catch (const std::system_error& e) {
        // The page still loads; the device stays signed in until the next logout.
        agent::log_always(std::string("signing out could not start: ") + e.what());
    }
}

// The sign-out starts before the load decision, and a logout URL that is also internal still
// loads.
bool main_navigation_guard(const Endpoints& endpoints, const shell::AppHandle& app, const std::string& target,
                           SignOutStarter start_sign_out) {
    auto parsed = url::parse(target);
    if (parsed && same_origin(*parsed, endpoints.web_app)) {
        const std::string path = parsed->pathname();
        for (std::string_view logout : kLogoutPaths)
            if (path == logout) start_sign_out(app);
    }
    // A target that does not parse is logged and handed on, but open_external drops it.
    if (parsed && is_internal_url(endpoints, *parsed)) return true;
    agent::log_diagnostic(target + " opens outside the app");
    open_external(app, target);
    return false;
}

// The app never opens a second window; each request goes to open_external, which applies the
// scheme filter.
void main_new_window_handler(const shell::AppHandle& app, const std::string& requested) {
    open_external(app, requested);
}

void main_refused_window_handler(std::string_view requested) {
    // The requested text is escaped before it reaches stderr.
    std::string line = "[links] ";
    text::append_escaped(line, requested);
    line += " was not opened: the page asked for a window without a click\n";
    std::fputs(line.c_str(), stderr);
}

// Targets that fail to parse and schemes other than http, https and mailto are dropped silently;
// the parsed href is what gets opened.
void open_external(const shell::AppHandle& app, std::string_view target) {
    auto parsed = url::parse(target);
    if (!parsed) return;
    const std::string& scheme = parsed->scheme;
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return;
    const std::string href = parsed->href();
    if (auto opened = app.open_url(href); !opened) {
        std::string line = "[links] could not open " + href + ": " + opened.error() + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

// Only the Started stage with a known folder redirects; every stage is allowed to go on.
bool main_download_handler(const std::optional<std::filesystem::path>& downloads, shell::DownloadEvent& event) {
    if (event.stage != shell::DownloadEvent::Stage::Started || !downloads) return true;
    // Only the file name of the proposed destination is kept, and it is placed in the downloads
    // folder.
    event.destination = unique_download_path(*downloads, event.destination.filename().string());
    return true;
}

std::string download_file_name(std::string_view suggested) { return shell::download_file_name(suggested); }

namespace {

// Anything at all at the path, a link to nowhere included; a failure to look counts as free.
bool taken(const std::filesystem::path& path) {
    // An existing dangling link counts as taken because symlink_status does not follow it.
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    return !ec && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

// The name is made safe first; each numbered candidate is then built from the safe name.
std::filesystem::path unique_download_path(const std::filesystem::path& folder, std::string_view name) {
    const std::string safe = download_file_name(name);
    std::filesystem::path candidate = folder / safe;
    // Counts up from 2 until taken reports the path free; a path that cannot be checked counts as
    // free.
    for (std::uint64_t n = 2; taken(candidate); ++n) candidate = folder / shell::numbered_download_name(safe, n);
    return candidate;
}

}  // namespace vanto_ai
