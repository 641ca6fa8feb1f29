// Text at the Windows calls: UTF-8 in the program, UTF-16 at the system.
// Windows build only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vanto_ai::os {

// The UTF-16 form of UTF-8 text for a Windows call; none when the text is not
// UTF-8 or holds a NUL (the system would read it only up to there). Any thread.
std::optional<std::wstring> to_wide(std::string_view text);

// The same as a Result whose failure is the system's text for an invalid
// parameter. Any thread.
Result<std::wstring> wide_argument(std::string_view text);

// UTF-8 from the system's UTF-16; none when it holds an unpaired surrogate. Any thread.
std::optional<std::string> from_wide(std::wstring_view text);

// windows_error_text of GetLastError(). Any thread.
std::string last_error_text();

}  // namespace vanto_ai::os
