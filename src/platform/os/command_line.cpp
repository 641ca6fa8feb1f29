/*
 * Builds the interpreter's command line: the quoted interpreter name, a space, then a tail that
 * wraps the command in one pair of quotes.
 */
#include "platform/os/command_line.h"

namespace vanto_ai::os {

std::string windows_command_tail(std::string_view command) {
    // Only the one outer pair of quotes is added; quotes inside the command are left unescaped.
    std::string tail = "/d /s /c \"";
    tail.append(command);
    tail.push_back('"');
    return tail;
}

std::string windows_command_line(std::string_view command) {
    std::string line = "\"";
    line.append(kWindowsCommandInterpreter);
    line.append("\" ");
    line.append(windows_command_tail(command));
    return line;
}

}  // namespace vanto_ai::os
