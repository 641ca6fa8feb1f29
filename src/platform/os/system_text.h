// The system's own description of an errno value, as failures of the OS layer report it.
#pragma once

#include <string.h>

#include <string>
#ifdef _WIN32
#include <system_error>
#endif

namespace vanto_ai::os {

#ifdef _WIN32
// Any thread. The C library's text: Windows has no strerror_r.
inline std::string system_error_text(int err) { return std::generic_category().message(err); }

// The system's description of a Windows error code (GetLastError, or an
// HRESULT), in UTF-8 and without the line break the system ends it with; the
// code itself when the system has no text for it. Any thread.
std::string windows_error_text(unsigned long code);
#else
// Any thread (the GNU strerror_r, which may return a static text instead of filling the buffer).
inline std::string system_error_text(int err) {
    char buffer[256];
    return strerror_r(err, buffer, sizeof buffer);
}
#endif

}  // namespace vanto_ai::os
