// UTF-8 <-> UTF-16, for the system calls of Windows, which take and give
// UTF-16 text. Pure functions, so they are built and tested on every system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vanto_ai::text {

// The UTF-16 form of UTF-8 text; none when the text is not well-formed UTF-8.
// Nothing is ever replaced or left out. Any thread.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// The UTF-8 form of UTF-16 text; none when it holds a surrogate without its
// partner. Any thread.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

}  // namespace vanto_ai::text
