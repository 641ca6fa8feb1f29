/*
 * Finds the Linux profile's folders from the environment, the password database and the XDG
 * user-dirs file. home_dir prefers $HOME. config_base_dir takes an absolute $XDG_CONFIG_HOME or
 * falls back to the home folder joined with .config. app_data_dir and downloads_dir build on that
 * base. downloads_dir scans user-dirs.dirs line by line through parse_user_dir_line, which expands
 * a leading $HOME with the home folder.
 */
#include "platform/os/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace vanto_ai::os {

namespace {

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable and an empty one both give none, so an empty $HOME falls through to the
    // password database.
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// One line of user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads" or an absolute path.
std::optional<std::filesystem::path> parse_user_dir_line(std::string_view line, std::string_view key,
                                                         const std::optional<std::filesystem::path>& home) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The key must start the trimmed line; a longer name that merely begins with it, such as
    // XDG_DOWNLOAD_DIRX, fails at the = check below.
    if (line.substr(0, key.size()) != key) return std::nullopt;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() != '=') return std::nullopt;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() != '"') return std::nullopt;
    line.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // A backslash makes the next character literal; a lone backslash at the end of the line is
        // kept as itself.
        if (line[i] == '\\' && i + 1 < line.size()) {
            value += line[++i];
        } else if (line[i] == '"') {
            closed = true;
            break;
        } else {
            value += line[i];
        }
    }
    // A value without its closing quote gives none; anything after the closing quote is ignored.
    if (!closed) return std::nullopt;
    constexpr std::string_view kHome = "$HOME";
    if (std::string_view(value).substr(0, kHome.size()) == kHome &&
        (value.size() == kHome.size() || value[kHome.size()] == '/')) {
        if (!home) return std::nullopt;
        std::string rest = value.substr(kHome.size());
        return std::filesystem::path(home->string() + rest);
    }
    if (value.empty() || value.front() != '/') return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (auto home = env_value("HOME")) return std::filesystem::path(*home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system knows no bound, and 16384 bytes are used then.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
        !*found->pw_dir) {
        return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
}

Result<std::filesystem::path> config_base_dir() {
    // A relative or empty $XDG_CONFIG_HOME is ignored, and the home folder is used instead.
    if (auto base = env_value("XDG_CONFIG_HOME"); base && base->front() == '/') return std::filesystem::path(*base);
    auto home = home_dir();
    if (!home) return make_error("the folder for application data can't be found: this user has no home folder");
    return *home / ".config";
}

Result<std::filesystem::path> app_data_dir(std::string_view bundle_id) {
    auto base = config_base_dir();
    if (!base) return make_error(base.error());
    return base.value() / std::filesystem::path(std::string(bundle_id));
}

std::optional<std::filesystem::path> downloads_dir() {
    auto base = config_base_dir();
    if (!base) return std::nullopt;
    std::ifstream in(base.value() / "user-dirs.dirs");
    // A missing or unreadable file gives none, the same as a file with no entry.
    if (!in) return std::nullopt;
    const auto home = home_dir();
    std::optional<std::filesystem::path> found;
    std::string line;
    while (std::getline(in, line)) {
        if (auto dir = parse_user_dir_line(line, "XDG_DOWNLOAD_DIR", home)) found = dir;  // the last entry counts
    }
    return found;
}

}  // namespace vanto_ai::os
