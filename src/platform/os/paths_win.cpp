// The file system side of the Windows path rules, and the path text
// conversions of the Windows build.
#include "platform/os/paths.h"

#include <windows.h>

#include <vector>

#include "platform/os/system_text.h"
#include "platform/os/win_text.h"
#include "platform/text/utf16.h"
#include "platform/text/utf8.h"

namespace vanto_ai::os {

namespace {

// Opens a file or folder for its attributes only, links followed.
HANDLE open_for_attributes(const std::wstring& path) {
    return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The final path of an open file in its usual form: \\?\C:\x becomes C:\x and
// \\?\UNC\server\share becomes \\server\share.
Result<std::wstring> final_path(HANDLE file) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return make_error(last_error_text());
        if (length < buffer.size()) {
            std::wstring path(buffer.data(), length);
            if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
            // Only a drive form loses its verbatim prefix; other volumes keep it.
            if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() >= 6 && path[5] == L':') return path.substr(4);
            return path;
        }
        buffer.resize(length + 1);
    }
}

}  // namespace

Result<std::string> WindowsPathRules::canonical(std::string_view path) const {
    auto wide = wide_argument(path);
    if (!wide) return make_error(wide.error());
    HANDLE file = open_for_attributes(*wide);
    if (file == INVALID_HANDLE_VALUE) return make_error(last_error_text());
    auto resolved = final_path(file);
    CloseHandle(file);
    if (!resolved) return make_error(resolved.error());
    auto text = from_wide(*resolved);
    if (!text) return make_error(windows_error_text(ERROR_NO_UNICODE_TRANSLATION));
    return std::move(*text);
}

bool WindowsPathRules::is_folder(std::string_view path) const {
    auto wide = to_wide(path);
    if (!wide || wide->empty()) return false;
    HANDLE file = open_for_attributes(*wide);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool folder =
        GetFileInformationByHandle(file, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    CloseHandle(file);
    return folder;
}

Result<std::string> PosixPathRules::canonical(std::string_view) const {
    return make_error("POSIX paths can't be resolved on this system");
}

bool PosixPathRules::is_folder(std::string_view) const { return false; }

const PathRules& native_path_rules() { return windows_path_rules(); }

std::string path_to_utf8(const std::filesystem::path& path) { return from_wide(path.native()).value_or(""); }

std::filesystem::path path_from_utf8(std::string_view text) {
    // Never empty for a text that is not: an empty folder would mean the current one.
    auto units = text::utf8_to_utf16(text::to_valid_utf8(text));
    return std::filesystem::path(std::wstring(units->begin(), units->end()));
}

}  // namespace vanto_ai::os
