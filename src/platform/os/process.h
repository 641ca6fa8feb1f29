// Starting a command's process and ending it with everything it started. On
// Linux the child is made with vfork (it borrows the program's memory until it
// runs its program, as posix_spawn's child does), never with fork: copying the
// program's large address space (GTK, the web view) would make every start
// slow. Doing it ourselves lets the child, before it runs the program, do what
// posix_spawn has no action for (adopting the orphans of its tree). The
// Windows build (process_win.cpp) keeps the same interface on its own kind of
// handles and process ids.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace vanto_ai::os {

#ifdef _WIN32
using NativeFile = void*;  // a HANDLE
inline constexpr NativeFile kNoFile = nullptr;
using ProcessId = unsigned long;  // a DWORD
#else
using NativeFile = int;  // a file descriptor
inline constexpr NativeFile kNoFile = -1;
using ProcessId = pid_t;
#endif

// An owned file descriptor (a handle on Windows), closed when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(NativeFile fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, kNoFile)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    NativeFile get() const { return fd_; }
#ifdef _WIN32
    bool valid() const;
#else
    bool valid() const { return fd_ >= 0; }
#endif
    NativeFile release() { return std::exchange(fd_, kNoFile); }
    void reset(NativeFile fd = kNoFile);

private:
    NativeFile fd_ = kNoFile;
};

// Reads up to `size` bytes: the count read, 0 at the end of the stream (on
// Windows also when the writing end is gone), or -1 on a failure. Interrupted
// reads are retried. Blocking; any thread.
std::ptrdiff_t read_some(NativeFile fd, char* buffer, std::size_t size);

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// A pipe whose ends are close-on-exec (other processes started meanwhile do not
// inherit them) and numbered above the standard streams. On Windows neither
// end is inheritable: spawn_process hands the child its own copies. Any thread.
Result<Pipe> make_pipe();

struct SpawnOptions {
    // Full path of the executable. On Windows a bare file name (cmd.exe) names
    // the program in the system folder: it is never looked for in the current
    // folder or along PATH.
    std::string program;
    std::vector<std::string> arguments;  // argv, from argv[0]; not used on Windows
#ifdef _WIN32
    // The whole command line, handed to the program verbatim (UTF-8).
    std::string command_line;
#endif
    std::filesystem::path working_folder;
#ifndef _WIN32
    // An open folder (open_real_folder) to start in, in place of working_folder:
    // the child then starts in that very folder, whatever a name on the way to
    // it has come to mean since it was opened.
    NativeFile working_folder_fd = kNoFile;
#endif
    // Added to the inherited environment in this order, each replacing a
    // variable of the same name (on Windows the name's letter case aside).
    std::vector<std::pair<std::string, std::string>> added_environment;
    // Become standard output and error in the child; standard input is /dev/null
    // (NUL on Windows), and so is an output not given on Windows. Nothing else
    // of this program reaches the child: on POSIX every other descriptor is
    // closed before it runs, close-on-exec or not.
    NativeFile stdout_fd = kNoFile;
    NativeFile stderr_fd = kNoFile;
    // Start in a session (and so a process group) of its own, led by the child.
    // On Linux the child is also a child subreaper: while it lives, whatever
    // its tree leaves orphaned (a double fork, setsid -f) becomes its child
    // rather than init's, so kill_process_tree still finds it. Once the child
    // has ended, such processes go to init and live on.
    // On Windows: in a job object of its own, which holds everything the child
    // starts and which kill() ends as a whole.
    bool new_session = true;
};

// A started child. Dropping it neither ends nor waits for the process.
class ChildProcess {
public:
#ifdef _WIN32
    // Takes ownership of the process handle and of the job handle (if any).
    ChildProcess(ProcessId pid, NativeFile process, NativeFile job);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();
#else
    // `pidfd` (optional) refers to the same process; it lets await_end wake at its end.
    explicit ChildProcess(pid_t pid, UniqueFd pidfd = {}) : pid_(pid), pidfd_(std::move(pidfd)) {}
#endif
    ProcessId id() const { return pid_; }
    // Whether the end has been collected; from then on the id may name another process.
    bool reaped() const { return exit_code_.has_value(); }

    // Without waiting: the exit code once it has ended, or none while it runs.
    // A process ended by a signal gets 128 + the signal number, as the shell writes it.
    // Fails with the system's text (e.g. when the process is not ours to wait for).
    Result<std::optional<int>> try_wait();
    // Waits for the end; the exit code as in try_wait.
    Result<int> wait();
    // Returns once the process has ended or `limit` has passed, whichever is
    // first, without collecting the end (try_wait does that). Where the system
    // cannot signal the end (Linux before 5.3: no pidfd) it sleeps the whole limit.
    void await_end(std::chrono::milliseconds limit);
    // SIGKILL to the child alone; fails with the system's text. On Windows the
    // child's job is terminated first (so everything it started ends with it,
    // also what outlived its own parent), then the child.
    Status<> kill();

private:
    ProcessId pid_;
#ifdef _WIN32
    NativeFile process_ = kNoFile;
    NativeFile job_ = kNoFile;
#else
    UniqueFd pidfd_;
#endif
    std::optional<int> exit_code_;
};

// Starts the program; fails with the system's description of the failure
// (for example a working folder that cannot be entered, or "Invalid argument"
// for a text holding a NUL, which the system would cut short). Any thread.
Result<ChildProcess> spawn_process(const SpawnOptions& options);

#ifndef _WIN32
// Opens the folder that a real path names (absolute, no links, no "." or "..",
// as realpath gives it) one component at a time, refusing a link anywhere on
// the way. A name swapped for a link after the path was checked therefore
// fails (with "Not a directory") instead of leading elsewhere. The descriptor
// is O_PATH and close-on-exec, for SpawnOptions::working_folder_fd. Any thread.
Result<UniqueFd> open_real_folder(const std::filesystem::path& real_path);

// Closes every descriptor from `first` on: close_range where the system has it
// (Linux 5.9), else those listed in /proc/self/fd, else each one up to the
// descriptor limit. Allocates nothing and calls only the system, so a child
// may call it between its start and exec. `use_close_range` false goes
// straight to the fallbacks (for tests).
void close_descriptors_from(int first, bool use_close_range = true);

// Every process descended from `pid`, found by parent id in /proc (so children
// that left the process group or started a session of their own are found too).
std::vector<pid_t> find_descendants(pid_t pid);
#endif

// SIGKILL to the process group led by `pid` and to every descendant of `pid`,
// then to `pid` itself. The tree is first frozen with SIGSTOP so that nothing
// in it can start further processes while it is being collected; a frozen
// child started with new_session still holds every orphan of its tree, so a
// double fork does not escape the walk. Failures are ignored. Any thread.
// On Windows: runs "taskkill /PID {pid} /T /F" with no window and its output
// on NUL, and waits for it; its result is ignored. Its walk of the tree misses
// processes whose parent has already ended: ChildProcess::kill ends those.
void kill_process_tree(ProcessId pid);

#ifndef _WIN32
// Exit code of a wait status: the code, or 128 + the signal number.
int exit_code_of_wait_status(int status);
#endif

}  // namespace vanto_ai::os
