// Helpers of the Windows tests: temporary folders in the prefix, the test
// executable's helper modes (run from commands the tests start) and checks on
// processes by id.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/os/process.h"

namespace vanto_ai::testing {

// A new folder under the user's temporary folder, removed afterwards. Its
// name holds `tag` and a number of this process's own.
class TempFolder {
public:
    explicit TempFolder(std::string_view tag = "windows");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // The folder's path as UTF-8 text.
    std::string text() const;

private:
    std::filesystem::path path_;
};

// This test executable's full path as UTF-8 text.
std::string self_path();

// The command that runs this executable as a helper: `{self} --helper {arguments}`.
//   sleep PIDFILE        writes its process id to PIDFILE, then sleeps 60 s
//   orphan PIDFILE       starts `sleep PIDFILE` (handing on its standard
//                        streams) and exits at once, so its child outlives it
//   cat                  copies standard input to standard output
//   cwd                  prints its working folder
//   flood COUNT          writes COUNT bytes "x" to standard output
//   set-event VALUE      signals the event whose handle value is VALUE (hex), if it has one
//   command-line         prints its command line as the system gave it
//   environment          prints its environment block, one entry a line
std::string helper_command(std::string_view arguments);

// Whether this executable runs as a copy named cmd.exe or taskkill.exe: a
// program planted where a careless search for those would find it.
bool running_as_planted_program();
inline constexpr int kPlantedExitCode = 86;

// Runs a helper mode; the exit code of the executable. main() calls it.
int run_helper(int argc, char** argv);

// The process id written in the file, or 0.
os::ProcessId read_pid(const std::filesystem::path& file);

// Waits (generously) for the file to appear.
bool wait_for_file(const std::filesystem::path& file, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Whether the process has ended (or never was) within the limit.
bool wait_until_gone(os::ProcessId pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Ends the process if it still runs; for tests that leave one behind.
void end_process(os::ProcessId pid);

// Writes the bytes as the whole file.
void write_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace vanto_ai::testing
