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

constexpr std::string_view kFallbackName = "download";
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

}  // namespace

std::string download_file_name(std::string_view suggested) {
    if (!text::is_valid_utf8(suggested) || suggested.find('\0') != std::string_view::npos)
        return std::string(kFallbackName);
    // Both separators count, whatever this system's own is: a name means the same everywhere.
    if (size_t cut = suggested.find_last_of("/\\"); cut != std::string_view::npos) suggested.remove_prefix(cut + 1);
    while (!suggested.empty() && suggested.front() == '.') suggested.remove_prefix(1);
    if (suggested.empty()) return std::string(kFallbackName);
    return std::string(suggested);
}

std::string numbered_download_name(std::string_view name, std::uint64_t n) {
    const size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string_view::npos && dot != 0;
    std::string numbered(has_extension ? name.substr(0, dot) : name);
    numbered += " (" + std::to_string(n) + ")";
    if (has_extension) numbered += name.substr(dot);
    return numbered;
}

std::optional<std::filesystem::path> downloads_folder() {
    if (auto configured = os::downloads_dir()) return configured;
    auto home = os::home_dir();
    if (!home) return std::nullopt;
    return *home / "Downloads";
}

Result<ReservedDownload> reserve_download_file(const std::filesystem::path& wanted) {
    const std::filesystem::path folder = wanted.parent_path();
    const std::string name = wanted.filename().string();
    if (name.empty()) return make_error("a download needs a file name");
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return make_error(folder.string() + " can't be made: " + os::system_error_text(errno));
    for (std::uint64_t n = 1;; ++n) {
        const std::filesystem::path candidate = n == 1 ? wanted : folder / numbered_download_name(name, n);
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

}  // namespace vanto_ai::shell
