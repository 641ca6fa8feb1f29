/*
 * Reads the Windows computer name as UTF-16 and converts it to UTF-8.
 */
#include "platform/os/computer.h"

#include <windows.h>

#include "platform/os/win_text.h"

namespace vanto_ai::os {

std::optional<std::string> computer_name() {
    wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(buffer, &length)) return std::nullopt;
    // On success the length holds the characters written, without the terminator, so exactly the
    // name is converted.
    return from_wide(std::wstring_view(buffer, length));
}

}  // namespace vanto_ai::os
