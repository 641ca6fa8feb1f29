// Path rules of the two systems behind one interface. The Windows rules for
// the text of a path (full path, joining, the component-wise prefix test) are
// pure functions, so they are compiled and tested on every build; the POSIX
// rules are the ones this Linux build uses.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vanto_ai::os {

class PathRules {
public:
    virtual ~PathRules() = default;

    // Whether the character separates components.
    virtual bool is_separator(char c) const = 0;
    // Whether the text names a folder without reference to a current folder.
    virtual bool is_full(std::string_view path) const = 0;
    // The text taken relative to the base.
    virtual std::string join(std::string_view base, std::string_view text) const = 0;
    // Whether `prefix` names `path` or one of its ancestors, compared component by component.
    virtual bool starts_with(std::string_view path, std::string_view prefix) const = 0;
    // Links, "." and ".." resolved, the letter case as stored; fails with the system's text.
    // Reads the file system; any thread.
    virtual Result<std::string> canonical(std::string_view path) const = 0;
    // Whether the path names an existing folder, links followed. Reads the file system; any thread.
    virtual bool is_folder(std::string_view path) const = 0;
};

// '/' separates; full means it begins with '/'; canonical is the real path.
class PosixPathRules : public PathRules {
public:
    bool is_separator(char c) const override;
    bool is_full(std::string_view path) const override;
    std::string join(std::string_view base, std::string_view text) const override;
    bool starts_with(std::string_view path, std::string_view prefix) const override;
    Result<std::string> canonical(std::string_view path) const override;
    bool is_folder(std::string_view path) const override;
};

// Both '\' and '/' separate. A full path has a prefix and a root: a drive with
// a separator (C:\work), a share (\\server\share; \\server alone names no
// share, so it is not full), or a verbatim or device form (\\?\..., \\.\...).
// The file system operations need the Windows backend: on this build
// canonical() fails and is_folder() is false.
class WindowsPathRules : public PathRules {
public:
    bool is_separator(char c) const override;
    bool is_full(std::string_view path) const override;
    std::string join(std::string_view base, std::string_view text) const override;
    bool starts_with(std::string_view path, std::string_view prefix) const override;
    Result<std::string> canonical(std::string_view path) const override;
    bool is_folder(std::string_view path) const override;

    // The prefix at the start of the text (drive "C:", share "\\server\share",
    // verbatim "\\?\...", device "\\.\name"), or empty.
    static std::string_view prefix_of(std::string_view path);
};

// The rules of this build (POSIX on Linux, Windows on Windows).
const PathRules& native_path_rules();
const PathRules& posix_path_rules();
const PathRules& windows_path_rules();

// A path's text as UTF-8 and back. On POSIX the bytes are the path; on
// Windows the UTF-16 path is converted (the library's own narrow conversion
// there follows the code page, not UTF-8): on Windows each sequence that is
// not UTF-8 becomes U+FFFD and an unpaired surrogate gives the empty text.
// Any thread.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace vanto_ai::os
