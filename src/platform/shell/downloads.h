// Where the shell saves downloads, and the files it saves them in. The shell
// alone names a download: it cleans the suggested name, shortens it to fit
// the file system, and numbers it beside what is already there. The web view
// writes each download into a file made for it here, exclusively, so no step
// of the web view's (its working file, its backup of one, its clean-up after
// a failure) can take the place of a file that was already there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vanto_ai::shell {

// The name of a download whose suggested name leaves nothing usable.
inline constexpr std::string_view kFallbackDownloadName = "download";
// The longest file name the file systems here take, in bytes.
inline constexpr std::size_t kDownloadNameMax = 255;
// The longest name the web view makes beside a download while it writes it:
// "{name}.wkdownload" and that file's backup, "{name}.wkdownload~".
inline constexpr std::size_t kWorkingSuffixMax = 12;

// The name a download is saved under, from the name its server or page
// suggested: the part after the last '/' or backslash, without leading dots
// (a download never makes a hidden file, such as a shell start-up file in a
// home folder that doubles as Downloads); "download" when nothing is left, or
// the text is not UTF-8 or holds a NUL. A name too long for `name_max` with
// the web view's working suffix is shortened at the end of its stem, keeping
// its extension and whole UTF-8 characters. Any thread.
std::string download_file_name(std::string_view suggested, std::size_t name_max = kDownloadNameMax);

// The name tried in the n-th place (n >= 2) for a name that is taken:
// "{stem} ({n}).{ext}", or "{stem} ({n})" for a name without an extension. The
// stem runs to the last '.', unless that '.' starts the name (a dot file); a
// name ending in '.' has an empty extension. The stem is shortened as
// download_file_name shortens it, so the numbered name fits too. Any thread.
std::string numbered_download_name(std::string_view name, std::uint64_t n, std::size_t name_max = kDownloadNameMax);

// The folder downloads go to when nobody chose one: the desktop's Downloads
// folder (the XDG user folder DOWNLOAD), else ~/Downloads, as the XDG default
// has it; the web view's own choice. None without a home folder. Nothing is
// made here. Any thread.
std::optional<std::filesystem::path> downloads_folder();

// The file made for one download.
struct ReservedDownload {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
};

// Makes the file a download is written into, in `folder`: under the name
// download_file_name gives for `suggested` (fitted to the folder's file
// system), else under the first numbered name that is free. A name is free
// when nothing is at it, nor at the names the web view works under while it
// downloads. The file is created exclusively and never through a link, so it
// is ours alone. The folder is made when missing (that folder only). Fails
// with the system's reason when no file can be made there. Any thread.
Result<ReservedDownload> reserve_download_file(const std::filesystem::path& folder, std::string_view suggested);

// Removes a reserved file that its download left empty (it ended before
// writing anything), and only while it is still the file that was reserved.
// Any thread.
void release_download_file(const ReservedDownload& file);

// The line printed when a download can't be saved, with its line break:
// "[vanto-ai] the download of {url} couldn't be saved: {reason}", both escaped
// (they come from the page and its server). Any thread.
std::string unsaved_download_line(std::string_view url, std::string_view reason);

}  // namespace vanto_ai::shell
