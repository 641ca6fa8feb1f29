// The known folders of the Windows profile: RoamingAppData holds the data
// folder, Profile is the home folder, Downloads the downloads.
#include "platform/os/folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/os/paths.h"
#include "platform/os/system_text.h"

namespace vanto_ai::os {

namespace {

Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR found = nullptr;
    // The returned buffer is the caller's to free with CoTaskMemFree, also when the call fails.
    const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &found);
    if (FAILED(result) || found == nullptr) {
        if (found != nullptr) CoTaskMemFree(found);
        // The HRESULT is passed on as a Windows error code to get its text.
        return make_error(windows_error_text(static_cast<unsigned long>(result)));
    }
    // The path is copied out before the buffer is freed.
    std::filesystem::path path{std::wstring(found)};
    CoTaskMemFree(found);
    return path;
}

}  // namespace

Result<std::filesystem::path> config_base_dir() {
    auto base = known_folder(FOLDERID_RoamingAppData);
    // The prefix is added only here, so app_data_dir passes on the same message unchanged.
    if (!base) return make_error("the folder for application data can't be found: " + base.error());
    return base;
}

Result<std::filesystem::path> app_data_dir(std::string_view bundle_id) {
    auto base = config_base_dir();
    if (!base) return make_error(base.error());
    // Unlike the Linux build, the bundle id goes through path_from_utf8 instead of a plain string
    // conversion.
    return base.value() / path_from_utf8(bundle_id);
}

std::optional<std::filesystem::path> home_dir() {
    auto home = known_folder(FOLDERID_Profile);
    // The failure's text is dropped; only whether the folder was found is kept.
    if (!home) return std::nullopt;
    return std::move(home).value();
}

std::optional<std::filesystem::path> downloads_dir() {
    auto downloads = known_folder(FOLDERID_Downloads);
    if (!downloads) return std::nullopt;
    return std::move(downloads).value();
}

}  // namespace vanto_ai::os
