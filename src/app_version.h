// The program's version text; the generated configuration carries the same value.
#pragma once

#include <string_view>

namespace vanto_ai {
inline constexpr std::string_view kAppVersion = "0.1.0-build.11";
}
