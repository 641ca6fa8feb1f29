// The computer's name, as the device name shows it.
#pragma once

#include <optional>
#include <string>

namespace vanto_ai::os {

// The host name on POSIX; the computer name (NetBIOS, as %COMPUTERNAME%
// holds it) on Windows, in UTF-8. None when the system gives none. Any thread.
std::optional<std::string> computer_name();

}  // namespace vanto_ai::os
