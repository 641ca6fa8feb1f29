// The system's own description of an errno value, as failures of the OS layer report it.
#pragma once

#include <string.h>

#include <string>

namespace vanto_ai::os {

// Any thread (the GNU strerror_r, which may return a static text instead of filling the buffer).
inline std::string system_error_text(int err) {
    char buffer[256];
    return strerror_r(err, buffer, sizeof buffer);
}

}  // namespace vanto_ai::os
