// Whole-file reads, atomic replacement and the data folder on Windows. The
// stored files need no permissions of their own here: the data folder under
// RoamingAppData is the user's alone, and the token is sealed for the user besides.
#include "platform/os/files.h"

#include <windows.h>

#include <atomic>
#include <system_error>
#include <vector>

#include "platform/os/system_text.h"
#include "platform/os/win_text.h"

namespace vanto_ai::os {

namespace {

class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle() { close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    void reset(HANDLE handle) {
        close();
        handle_ = handle;
    }
    bool close() {
        if (!valid()) return true;
        const bool closed = CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return closed;
    }

private:
    HANDLE handle_;
};

Status<> write_all(HANDLE file, std::string_view data) {
    while (!data.empty()) {
        const DWORD wanted = static_cast<DWORD>(data.size() < (1u << 30) ? data.size() : (1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, data.data(), wanted, &written, nullptr)) return make_error(last_error_text());
        data.remove_prefix(written);
    }
    return ok_status();
}

// The file a link points to, for a file that is a link; the path itself otherwise.
std::wstring link_target(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return path;
    FileHandle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return path;
    std::vector<wchar_t> buffer(32768);
    const DWORD length = GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= buffer.size()) return path;
    return std::wstring(buffer.data(), length);
}

}  // namespace

std::optional<std::string> read_stored_file(const std::filesystem::path& path, Links links, std::size_t max_bytes) {
    // With links refused, a link is opened as itself and then turned down below.
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (links == Links::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, flags, nullptr));
    if (!file.valid()) return std::nullopt;
    // Only a file on disk: never a pipe or a device, whose reads could wait.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
    if (links == Links::Refuse && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return std::nullopt;
    // The buffer is made at the size the file has, never larger than the
    // bound; a file that grew meanwhile is read again at its new size.
    for (int attempt = 0; attempt < 3; ++attempt) {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
            static_cast<unsigned long long>(size.QuadPart) > max_bytes)
            return std::nullopt;
        LARGE_INTEGER start{};
        if (!SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN)) return std::nullopt;
        std::string data(static_cast<std::size_t>(size.QuadPart), '\0');
        std::size_t done = 0;
        while (done < data.size()) {
            const std::size_t left = data.size() - done;
            const DWORD wanted = static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30));
            DWORD got = 0;
            if (!ReadFile(file.get(), data.data() + done, wanted, &got, nullptr)) return std::nullopt;
            if (got == 0) break;  // it shrank: what is there is all of it
            done += got;
        }
        data.resize(done);
        char more = 0;
        DWORD got = 0;
        if (!ReadFile(file.get(), &more, 1, &got, nullptr)) return std::nullopt;
        if (got == 0) return data;
    }
    return std::nullopt;  // still growing: not a file to trust
}

Status<> replace_file(const std::filesystem::path& path, std::string_view data, Replace how) {
    std::wstring target = path.native();
    if (target.find(L'\0') != std::wstring::npos) return make_error(windows_error_text(ERROR_INVALID_PARAMETER));
    bool replacing_old = false;
    if (how == Replace::KeepOld) {
        target = link_target(target);
        // Writing in place would fail on a file we may not write (read-only); so does the replacement.
        FileHandle old(CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (old.valid()) {
            replacing_old = true;
        } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            return make_error(last_error_text());
        }
    }

    const std::filesystem::path target_path(target);
    static std::atomic<unsigned> counter{0};
    std::wstring temp;
    FileHandle file(INVALID_HANDLE_VALUE);
    for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
        temp = (target_path.parent_path() /
                (L"." + target_path.filename().native() + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(counter.fetch_add(1))))
                   .native();
        file.reset(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid() && GetLastError() != ERROR_FILE_EXISTS) return make_error(last_error_text());
    }
    if (!file.valid()) return make_error(windows_error_text(ERROR_FILE_EXISTS));

    auto fail = [&](std::string text) -> Status<> {
        file.close();
        DeleteFileW(temp.c_str());
        return make_error(std::move(text));
    };
    if (auto written = write_all(file.get(), data); !written) return fail(written.error());
    if (!FlushFileBuffers(file.get())) return fail(last_error_text());
    if (!file.close()) return fail(last_error_text());
    // An old settings file keeps its attributes and permissions; anything else
    // (the token file, a link in its place) is simply replaced.
    const bool moved = replacing_old ? ReplaceFileW(target.c_str(), temp.c_str(), nullptr, 0, nullptr, nullptr)
                                     : MoveFileExW(temp.c_str(), target.c_str(),
                                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!moved) return fail(last_error_text());
    return ok_status();
}

Status<> make_private_dir(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return make_error(ec.message());
    if (!std::filesystem::is_directory(path, ec)) return make_error(windows_error_text(ERROR_DIRECTORY));
    return ok_status();
}

}  // namespace vanto_ai::os
