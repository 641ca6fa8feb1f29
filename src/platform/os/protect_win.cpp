// Data protection on Windows: the data protection API for the current user,
// with no additional entropy, no description and no user interface.
#include "platform/os/protect.h"

#include <windows.h>
#include <dpapi.h>

#include <limits>

#include "platform/os/system_text.h"
#include "platform/os/win_text.h"

namespace vanto_ai::os {

namespace {

// Copies the system's output blob and frees it; the clear form is wiped first.
std::string take_blob(DATA_BLOB& blob, bool wipe) {
    std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    if (wipe) SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
    return bytes;
}

Result<DATA_BLOB> input_blob(std::string_view bytes) {
    if (bytes.size() > std::numeric_limits<DWORD>::max()) return make_error(windows_error_text(ERROR_INVALID_PARAMETER));
    DATA_BLOB blob;
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

}  // namespace

Result<std::string> protect(std::string_view bytes) {
    auto in = input_blob(bytes);
    if (!in) return make_error(in.error());
    DATA_BLOB out{};
    if (!CryptProtectData(&in.value(), nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return make_error(last_error_text());
    }
    return take_blob(out, false);
}

Result<std::string> unprotect(std::string_view bytes) {
    auto in = input_blob(bytes);
    if (!in) return make_error(in.error());
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in.value(), nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return make_error(last_error_text());
    }
    return take_blob(out, true);
}

}  // namespace vanto_ai::os
