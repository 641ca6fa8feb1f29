/*
 * Converts text between the program's UTF-8 and the system's UTF-16, and turns Windows error codes
 * into UTF-8 text. wide_argument builds on to_wide to give an error result, and windows_error_text
 * decodes FormatMessageW's output with from_wide.
 */
#include "platform/os/win_text.h"

#include <windows.h>

#include <cstdio>

#include "platform/os/system_text.h"
#include "platform/text/utf16.h"

namespace vanto_ai::os {

// from_wide reinterprets wchar_t data as char16_t, which holds only when both are the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::optional<std::wstring> to_wide(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    auto units = text::utf8_to_utf16(text);
    if (!units) return std::nullopt;
    return std::wstring(units->begin(), units->end());
}

Result<std::wstring> wide_argument(std::string_view text) {
    auto wide = to_wide(text);
    if (!wide) return make_error(windows_error_text(ERROR_INVALID_PARAMETER));
    return std::move(*wide);
}

std::optional<std::string> from_wide(std::wstring_view text) {
    return text::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::string windows_error_text(unsigned long code) {
    // An HRESULT that wraps a Windows error code has the code's text.
    if ((code & 0xFFFF0000UL) == 0x80070000UL) code &= 0xFFFFUL;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and writes its address
    // into buffer, hence the pointer-to-pointer cast; LocalFree releases it.
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::optional<std::string> text;
    if (length > 0 && buffer != nullptr) text = from_wide(std::wstring_view(buffer, length));
    if (buffer != nullptr) LocalFree(buffer);
    if (text) {
        while (!text->empty() && (text->back() == '\n' || text->back() == '\r' || text->back() == ' ')) text->pop_back();
    }
    // Also taken when the text was only line breaks; code 0x1234 with no text gives "error
    // 0x00001234".
    if (!text || text->empty()) {
        char fallback[32];
        std::snprintf(fallback, sizeof fallback, "error 0x%08lX", code);
        return fallback;
    }
    return *text;
}

std::string last_error_text() { return windows_error_text(GetLastError()); }

}  // namespace vanto_ai::os
