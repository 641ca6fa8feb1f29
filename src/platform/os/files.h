// The program's stored files and folders: bounded whole-file reads that never
// wait on what stands in a file's place, atomic replacement of small stored files
// (settings, the device token) and owner-only folders. The Windows build has
// its own (files_win.cpp).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vanto_ai::os {

// How replace_file treats the file it replaces.
enum class Replace {
    // settings.json: a file the person can't write (read-only) is a failure, a
    // link is followed, and the new file keeps the old one's permissions, but
    // never more than owner read and write.
    KeepOld,
    // device-token: always owner-only from creation on; a link is replaced.
    OwnerOnly,
};

// What read_stored_file does with a link in the file's place.
enum class Links { Follow, Refuse };

// Reads a whole stored file; none when it can't be opened or read. Only a
// regular file is read: a FIFO, socket, device or folder in its place (and a
// link, with Links::Refuse) gives none, and nothing there is ever waited on.
// A file larger than `max_bytes` gives none too: no more than that is ever
// read or allocated for, whatever size the file claims or grows to meanwhile.
// On Linux a file that others may read or write is first narrowed to owner
// read and write. Blocking on the disk only; any thread.
std::optional<std::string> read_stored_file(const std::filesystem::path& path, Links links, std::size_t max_bytes);

// Replaces the file's whole content atomically: the text goes to a new file in
// the same folder, is flushed to disk and then renamed over the old one, so a
// crash or a full disk leaves the old content whole instead of a cut file.
// The system's text on failure; the old file is then untouched. Blocking; any thread.
Status<> replace_file(const std::filesystem::path& path, std::string_view data, Replace how);

// Makes the folder with every missing parent, each made owner-only (0700 on
// Linux), and narrows the folder itself to owner-only when it is found wider.
// The system's text when it can't be made, isn't a folder or can't be
// narrowed. On Windows the folders under the user's profile are the user's
// alone already: only the making is done. Blocking; any thread.
Status<> make_private_dir(const std::filesystem::path& path);

}  // namespace vanto_ai::os
