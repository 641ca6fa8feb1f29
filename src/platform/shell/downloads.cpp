#include "platform/shell/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/folders.h"
#include "platform/os/system_text.h"
#include "platform/text/utf8.h"

namespace vanto_ai::shell {
namespace {

// The web view writes a download to "{destination}.wkdownload" and moves it
// into place when it is done; it first moves any file already at that name to
// "{destination}.wkdownload~", replacing whatever is there.
constexpr const char* kWorkingSuffixes[] = {".wkdownload", ".wkdownload~"};

// Anything at all at the path, a link to nowhere included. A path that can't
// be looked at can't be made either: the exclusive open says why.
bool occupied(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool working_names_taken(const std::filesystem::path& path) {
    for (const char* suffix : kWorkingSuffixes)
        if (occupied(std::filesystem::path(path.string() + suffix))) return true;
    return false;
}

// The longest start of s within `bytes` bytes that ends on a whole character.
std::string_view whole_prefix(std::string_view s, std::size_t bytes) {
    if (s.size() <= bytes) return s;
    std::size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
}

std::size_t less(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// "{stem}{marker}.{ext}" (or "{stem}{marker}" without an extension), its stem
// shortened so that it and the web view's working names fit `name_max`. An
// extension too long to leave a character of the stem is not kept apart: the
// whole name is shortened then.
std::string fitted_name(std::string_view name, std::string_view marker, std::size_t name_max) {
    const std::size_t budget = less(name_max, kWorkingSuffixMax);
    const std::size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string_view::npos && dot != 0;
    const std::string_view stem = has_extension ? name.substr(0, dot) : name;
    const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
    std::string_view kept = whole_prefix(stem, less(budget, marker.size() + extension.size()));
    std::string_view tail = extension;
    if (kept.empty() && !stem.empty()) {
        kept = whole_prefix(name, less(budget, marker.size()));
        tail = {};
    }
    std::string out(kept);
    out += marker;
    out += tail;
    return out;
}

// The longest name the folder's file system takes, never more than the usual 255 bytes.
std::size_t name_max_of(const std::filesystem::path& folder) {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 && static_cast<unsigned long>(limit) < kDownloadNameMax ? static_cast<std::size_t>(limit)
                                                                              : kDownloadNameMax;
}

}  // namespace

std::string download_file_name(std::string_view suggested, std::size_t name_max) {
    if (!text::is_valid_utf8(suggested) || suggested.find('\0') != std::string_view::npos)
        return std::string(kFallbackDownloadName);
    // Both separators count, whatever this system's own is: a name means the same everywhere.
    if (size_t cut = suggested.find_last_of("/\\"); cut != std::string_view::npos) suggested.remove_prefix(cut + 1);
    while (!suggested.empty() && suggested.front() == '.') suggested.remove_prefix(1);
    if (suggested.empty()) return std::string(kFallbackDownloadName);
    return fitted_name(suggested, "", name_max);
}

std::string numbered_download_name(std::string_view name, std::uint64_t n, std::size_t name_max) {
    return fitted_name(name, " (" + std::to_string(n) + ")", name_max);
}

std::optional<std::filesystem::path> downloads_folder() {
    if (auto configured = os::downloads_dir()) return configured;
    auto home = os::home_dir();
    if (!home) return std::nullopt;
    return *home / "Downloads";
}

Result<ReservedDownload> reserve_download_file(const std::filesystem::path& folder, std::string_view suggested) {
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return make_error(folder.string() + " can't be made: " + os::system_error_text(errno));
    const std::size_t name_max = name_max_of(folder);
    const std::string name = download_file_name(suggested, name_max);
    for (std::uint64_t n = 1;; ++n) {
        const std::filesystem::path candidate = folder / (n == 1 ? name : numbered_download_name(name, n, name_max));
        if (working_names_taken(candidate)) continue;
        // O_EXCL: made here, or not at all; never through a link, never over a file.
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return make_error(candidate.string() + " can't be made: " + os::system_error_text(errno));
        }
        struct stat st {};
        const bool known = ::fstat(fd, &st) == 0;
        ::close(fd);
        if (!known) return make_error(candidate.string() + " can't be looked at");
        return ReservedDownload{candidate, st.st_dev, st.st_ino};
    }
}

void release_download_file(const ReservedDownload& file) {
    struct stat st {};
    if (::lstat(file.path.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode) && st.st_dev == file.device && st.st_ino == file.inode && st.st_size == 0)
        ::unlink(file.path.c_str());
}

std::string unsaved_download_line(std::string_view url, std::string_view reason) {
    std::string line = "[vanto-ai] the download of ";
    text::append_escaped(line, url);
    line += " couldn't be saved: ";
    text::append_escaped(line, reason);
    line += '\n';
    return line;
}

}  // namespace vanto_ai::shell
