// Starting a command's process and ending it with everything it started, on
// POSIX. Processes are started with posix_spawn, never fork: copying the
// program's large address space (GTK, the web view) would make every start slow.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace vanto_ai::os {

// An owned file descriptor, closed when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// A pipe whose ends are close-on-exec (other processes started meanwhile do not
// inherit them) and numbered above the standard streams. Any thread.
Result<Pipe> make_pipe();

struct SpawnOptions {
    std::string program;                 // full path of the executable
    std::vector<std::string> arguments;  // argv, from argv[0]
    std::filesystem::path working_folder;
    // Added to the inherited environment in this order, each replacing a variable of the same name.
    std::vector<std::pair<std::string, std::string>> added_environment;
    // Become standard output and error in the child; standard input is /dev/null.
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Start in a session (and so a process group) of its own, led by the child.
    bool new_session = true;
};

// A started child. Dropping it neither ends nor waits for the process.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t id() const { return pid_; }
    // Whether the end has been collected; from then on the id may name another process.
    bool reaped() const { return exit_code_.has_value(); }

    // Without waiting: the exit code once it has ended, or none while it runs.
    // A process ended by a signal gets 128 + the signal number, as the shell writes it.
    // Fails with the system's text (e.g. when the process is not ours to wait for).
    Result<std::optional<int>> try_wait();
    // Waits for the end; the exit code as in try_wait.
    Result<int> wait();
    // SIGKILL to the child alone; fails with the system's text.
    Status<> kill();

private:
    pid_t pid_;
    std::optional<int> exit_code_;
};

// Starts the program; fails with the system's description of the failure
// (for example a working folder that cannot be entered, or "Invalid argument"
// for a text holding a NUL, which the system would cut short). Any thread.
Result<ChildProcess> spawn_process(const SpawnOptions& options);

// Every process descended from `pid`, found by parent id in /proc (so children
// that left the process group or started a session of their own are found too).
std::vector<pid_t> find_descendants(pid_t pid);

// SIGKILL to the process group led by `pid` and to every descendant of `pid`,
// then to `pid` itself. The tree is first frozen with SIGSTOP so that nothing
// in it can start further processes while it is being collected. Failures are
// ignored. Any thread.
void kill_process_tree(pid_t pid);

// Exit code of a wait status: the code, or 128 + the signal number.
int exit_code_of_wait_status(int status);

}  // namespace vanto_ai::os
