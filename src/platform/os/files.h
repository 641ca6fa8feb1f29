// Whole-file reads and atomic replacement of small stored files (settings,
// the device token). The Windows build has its own (files_win.cpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vanto_ai::os {

// How replace_file treats the file it replaces.
enum class Replace {
    // settings.json: a file the person can't write (read-only) is a failure, a
    // link is followed, and the new file keeps the old one's permissions.
    KeepOld,
    // device-token: always owner-only from creation on; a link is replaced.
    OwnerOnly,
};

// Reads a whole file; none when it can't be opened or read. Blocking; any thread.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Replaces the file's whole content atomically: the text goes to a new file in
// the same folder, is flushed to disk and then renamed over the old one, so a
// crash or a full disk leaves the old content whole instead of a cut file.
// The system's text on failure; the old file is then untouched. Blocking; any thread.
Status<> replace_file(const std::filesystem::path& path, std::string_view data, Replace how);

}  // namespace vanto_ai::os
