// The command line with which the Windows build starts the command interpreter.
#pragma once

#include <string>
#include <string_view>

namespace vanto_ai::os {

// The interpreter's program name as it appears, quoted, at the start of the line.
inline constexpr std::string_view kWindowsCommandInterpreter = "cmd.exe";

// `"cmd.exe" /d /s /c "{command}"`: with /s the interpreter strips exactly the
// outer pair of quotes, so the command goes through verbatim, with no quoting or
// escaping added. Any thread.
std::string windows_command_line(std::string_view command);

// The raw tail after the program name: `/d /s /c "{command}"`. Any thread.
std::string windows_command_tail(std::string_view command);

}  // namespace vanto_ai::os
