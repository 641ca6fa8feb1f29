/*
 * Reads the POSIX host name into a bounded buffer.
 */
#include "platform/os/computer.h"

#include <unistd.h>

namespace vanto_ai::os {

std::optional<std::string> computer_name() {
    char buffer[256] = {0};
    // One byte less than the buffer is passed, so the zeroed last byte ends the string even when a
    // long name is cut.
    if (gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    return std::string(buffer);
}

}  // namespace vanto_ai::os
