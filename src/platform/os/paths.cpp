/*
 * Implements the POSIX and Windows path rules. The text rules work on the path text alone. For
 * Windows, parse_win_prefix finds the prefix that is_full, join and win_parts rely on. For
 * starts_with, both systems reduce a path to PathParts and compare them with
 * components_start_with. On non-Windows builds the POSIX file system calls use realpath and stat,
 * while the Windows ones fail or answer false.
 */
#include "platform/os/paths.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/os/system_text.h"

namespace vanto_ai::os {

namespace {

// The parts of a path that the prefix test compares: the prefix, whether a root
// follows it, and the named components ("." and empty ones dropped).
struct PathParts {
    std::string prefix;
    bool has_root = false;
    // Views into the text that was split, so a PathParts must not outlive that text; starts_with
    // keeps both within one call.
    std::vector<std::string_view> components;
};

template <class IsSep>
std::vector<std::string_view> split_components(std::string_view rest, IsSep is_sep) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    // Running i up to size() flushes the last component: "a//./b" gives {"a","b"}.
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i == rest.size() || is_sep(rest[i])) {
            std::string_view part = rest.substr(start, i - start);
            // Dropping empty and "." parts makes "a//b" and "a/./b" match "a/b"; ".." is kept, so
            // "a/../b" does not match "b".
            if (!part.empty() && part != ".") components.push_back(part);
            start = i + 1;
        }
    }
    return components;
}

bool components_start_with(const PathParts& path, const PathParts& prefix) {
    // Prefixes compare byte for byte, so on Windows "c:\a" does not start with "C:\a".
    if (path.prefix != prefix.prefix || path.has_root != prefix.has_root) return false;
    // Equal component lists give true: a path starts with itself.
    if (prefix.components.size() > path.components.size()) return false;
    for (std::size_t i = 0; i < prefix.components.size(); ++i) {
        if (path.components[i] != prefix.components[i]) return false;
    }
    return true;
}

bool win_sep(char c) { return c == '\\' || c == '/'; }

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Index of the next separator at or after `from`, or the text's length.
std::size_t next_win_sep(std::string_view text, std::size_t from) {
    while (from < text.size() && !win_sep(text[from])) ++from;
    return from;
}

enum class WinPrefix { None, Drive, Share, Verbatim, Device };

struct WinPrefixSpan {
    WinPrefix kind = WinPrefix::None;
    std::size_t length = 0;
    bool named = true;  // false for a share prefix without a share name (\\server, \\server\)
};

WinPrefixSpan parse_win_prefix(std::string_view t) {
    if (t.size() >= 2 && win_sep(t[0]) && win_sep(t[1])) {
        if (t.size() >= 4 && t[2] == '?' && win_sep(t[3])) {
            // \\?\UNC\server\share, \\?\C:, or \\?\name.
            std::size_t start = 4;
            std::size_t end = next_win_sep(t, start);
            std::string_view first = t.substr(start, end - start);
            // For "\\?\UNC\server\share\x" the server ends at 14 and the share at 20, so the
            // prefix is "\\?\UNC\server\share".
            if (first == "UNC" && end < t.size()) {
                std::size_t server_end = next_win_sep(t, end + 1);
                std::size_t share_end = server_end < t.size() ? next_win_sep(t, server_end + 1) : server_end;
                return {WinPrefix::Verbatim, share_end};
            }
            // "\\?\C:\x" gives length 6; in "\\?\C:foo" the "foo" is left as a component.
            if (first.size() >= 2 && ascii_letter(first[0]) && first[1] == ':') {
                return {WinPrefix::Verbatim, start + 2};
            }
            return {WinPrefix::Verbatim, end};
        }
        if (t.size() >= 4 && t[2] == '.' && win_sep(t[3])) {
            return {WinPrefix::Device, next_win_sep(t, 4)};
        }
        std::size_t server_end = next_win_sep(t, 2);
        // For "\\" or "\\\x" there is no prefix; win_has_root still sees the leading separator.
        if (server_end == 2) return {};  // no server name: only a root
        std::size_t share_end = server_end < t.size() ? next_win_sep(t, server_end + 1) : server_end;
        // "\\server" and "\\server\" end the share at or next to the server's end, so named is
        // false; "\\server\s" gives share_end 10 > 9.
        return {WinPrefix::Share, share_end, share_end > server_end + 1};
    }
    if (t.size() >= 2 && ascii_letter(t[0]) && t[1] == ':') return {WinPrefix::Drive, 2};
    return {};
}

bool win_has_root(std::string_view t, const WinPrefixSpan& prefix) {
    switch (prefix.kind) {
        case WinPrefix::None:
            return !t.empty() && win_sep(t[0]);
        case WinPrefix::Drive:
            // "C:\x" is rooted; "C:x" is drive-relative.
            return t.size() > 2 && win_sep(t[2]);
        default:
            // Shares, verbatim and device forms are always rooted.
            return true;
    }
}

PathParts win_parts(std::string_view t) {
    WinPrefixSpan span = parse_win_prefix(t);
    PathParts parts;
    parts.prefix.assign(t.substr(0, span.length));
    for (char& c : parts.prefix) {
        // Normalizing to backslashes makes "C:/a" and "C:\a" compare equal; the letter case is
        // left as is.
        if (c == '/') c = '\\';
    }
    parts.has_root = win_has_root(t, span);
    parts.components = split_components(t.substr(span.length), win_sep);
    return parts;
}

bool posix_sep(char c) { return c == '/'; }

PathParts posix_parts(std::string_view t) {
    PathParts parts;
    parts.has_root = !t.empty() && t[0] == '/';
    parts.components = split_components(t, posix_sep);
    return parts;
}

}  // namespace

// ---- POSIX ----

bool PosixPathRules::is_separator(char c) const { return posix_sep(c); }

bool PosixPathRules::is_full(std::string_view path) const { return !path.empty() && path[0] == '/'; }

std::string PosixPathRules::join(std::string_view base, std::string_view text) const {
    // An empty base returns the text unchanged.
    if (is_full(text) || base.empty()) return std::string(text);
    std::string joined(base);
    // A base "/" is not doubled: "/" with "x" is "/x", and "a" with "b" is "a/b".
    if (joined.back() != '/') joined.push_back('/');
    joined.append(text);
    return joined;
}

bool PosixPathRules::starts_with(std::string_view path, std::string_view prefix) const {
    return components_start_with(posix_parts(path), posix_parts(prefix));
}

// The Windows build has its own (paths_win.cpp).
#ifndef _WIN32
Result<std::string> PosixPathRules::canonical(std::string_view path) const {
    // The system would read only up to a NUL: a shorter path than the one asked about.
    if (path.find('\0') != std::string_view::npos) return make_error(system_error_text(EINVAL));
    // The copy supplies the terminating NUL that the system call needs.
    std::string owned(path);
    // Given nullptr, realpath allocates the result with malloc; the deleter frees it.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(owned.c_str(), nullptr), &std::free);
    // realpath sets errno, such as ENOENT for a missing component.
    if (!resolved) return make_error(system_error_text(errno));
    return std::string(resolved.get());
}

bool PosixPathRules::is_folder(std::string_view path) const {
    if (path.find('\0') != std::string_view::npos) return false;
    std::string owned(path);
    struct stat info {};
    // stat follows links, so a link to a folder counts as a folder.
    return ::stat(owned.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
#endif

// ---- Windows ----

bool WindowsPathRules::is_separator(char c) const { return win_sep(c); }

std::string_view WindowsPathRules::prefix_of(std::string_view path) {
    return path.substr(0, parse_win_prefix(path).length);
}

bool WindowsPathRules::is_full(std::string_view path) const {
    WinPrefixSpan span = parse_win_prefix(path);
    // "C:\x" is full; "C:x" (no root), "\x" (no prefix) and "\\server" (unnamed share) are not.
    return span.kind != WinPrefix::None && span.named && win_has_root(path, span);
}

std::string WindowsPathRules::join(std::string_view base, std::string_view text) const {
    // A full text, or one with a prefix of its own (C:x), replaces the base.
    if (parse_win_prefix(text).kind != WinPrefix::None) return std::string(text);
    // A rooted text keeps only the base's prefix: C:\p joined with \x is C:\x.
    if (!text.empty() && win_sep(text[0])) {
        // A base without a prefix ("p") gives just "\x".
        std::string joined(prefix_of(base));
        joined.append(text);
        return joined;
    }
    std::string joined(base);
    WinPrefixSpan base_prefix = parse_win_prefix(base);
    // A bare drive (C:) stays drive-relative: C: joined with x is C:x.
    bool bare_drive = base_prefix.kind == WinPrefix::Drive && base.size() == 2;
    // No separator is added after one already present ("C:\" with "x" is "C:\x"), and none to an
    // empty base.
    if (!joined.empty() && !win_sep(joined.back()) && !bare_drive) joined.push_back('\\');
    joined.append(text);
    return joined;
}

bool WindowsPathRules::starts_with(std::string_view path, std::string_view prefix) const {
    return components_start_with(win_parts(path), win_parts(prefix));
}

#ifndef _WIN32
Result<std::string> WindowsPathRules::canonical(std::string_view) const {
    return make_error("Windows paths can't be resolved on this system");
}

bool WindowsPathRules::is_folder(std::string_view) const { return false; }
#endif

const PathRules& posix_path_rules() {
    // A function-local static is built once, on first call, and that is thread-safe, so each kind
    // has a single shared instance.
    static const PosixPathRules rules;
    return rules;
}

const PathRules& windows_path_rules() {
    static const WindowsPathRules rules;
    return rules;
}

#ifndef _WIN32
const PathRules& native_path_rules() { return posix_path_rules(); }

// The bytes pass through unchanged; they are not checked to be UTF-8.
std::string path_to_utf8(const std::filesystem::path& path) { return path.string(); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }
#endif

}  // namespace vanto_ai::os
