#include "platform/os/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "platform/os/system_text.h"

extern char** environ;

namespace vanto_ai::os {

namespace {

// Moves a descriptor above the standard streams, keeping it close-on-exec.
Result<UniqueFd> above_standard_streams(UniqueFd fd) {
    if (fd.get() > 2) return fd;
    int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return make_error(system_error_text(errno));
    return UniqueFd(moved);
}

// Code that runs in the child between vfork and exec, on this program's memory
// and stack and with the calling thread's thread-local state. It calls only
// the system, never returns, and is left alone by the sanitizers: their
// bookkeeping belongs to the parent.
#define VANTO_CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

// What the child does, all of it prepared by the parent: the child allocates nothing.
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* folder = nullptr;  // entered by name when folder_fd is not given
    int folder_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    bool new_session = false;
    sigset_t no_signals;  // the command's signal mask
    // The write end of a close-on-exec pipe: the child writes the system's
    // error number of the step that failed; the program's start closes it.
    // A pipe rather than shared memory: a sanitizer may turn vfork into fork.
    int report_fd = -1;
};

struct DirectoryEntry {  // the kernel's linux_dirent64
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// Closes the descriptors from `first` to `last` that /proc/self/fd lists,
// reading the list again until a pass finds none. False when it cannot be read.
VANTO_CHILD_CODE bool close_listed_descriptors(unsigned first, unsigned last) {
    int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    alignas(8) char buffer[2048];
    for (bool closed_some = true; closed_some;) {
        closed_some = false;
        if (::lseek(folder, 0, SEEK_SET) != 0) break;
        for (;;) {
            long count = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
            if (count <= 0) break;
            for (long at = 0; at < count;) {
                const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
                at += entry->length;
                unsigned fd = 0;
                bool number = entry->name[0] != '\0';
                for (const char* c = entry->name; *c != '\0' && number; ++c) {
                    number = *c >= '0' && *c <= '9' && fd < INT_MAX / 10;
                    if (number) fd = fd * 10 + static_cast<unsigned>(*c - '0');
                }
                if (number && fd >= first && fd <= last && static_cast<int>(fd) != folder) {
                    ::close(static_cast<int>(fd));
                    closed_some = true;
                }
            }
        }
    }
    ::close(folder);
    return true;
}

// Closes the descriptors from `first` to `last`: close_range, else those
// listed, else each one up to the descriptor limit.
VANTO_CHILD_CODE void close_descriptor_range(unsigned first, unsigned last, bool use_close_range) {
#ifdef SYS_close_range
    if (use_close_range && ::syscall(SYS_close_range, first, last, 0U) == 0) return;
#else
    (void)use_close_range;
#endif
    if (close_listed_descriptors(first, last)) return;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX) {
        limit.rlim_cur = 65536;
    }
    for (unsigned fd = first; fd <= last && fd < limit.rlim_cur; ++fd) ::close(static_cast<int>(fd));
}

// Made before any child starts, so that the child need not fill a structure.
const struct sigaction kDefaultSignalAction = [] {
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    return action;
}();

[[noreturn]] VANTO_CHILD_CODE void child_fails(const ChildPlan& plan, int err) {
    if (err == 0) err = EINVAL;
    while (::write(plan.report_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// Makes `fd` the standard stream `target`, open across exec.
VANTO_CHILD_CODE int place_stream(int fd, int target) {
    if (fd == target) return ::fcntl(fd, F_SETFD, 0);
    return ::dup2(fd, target) < 0 ? -1 : 0;
}

[[noreturn]] VANTO_CHILD_CODE void run_child(const ChildPlan& plan) {
    // The command gets default handling of every signal and an empty mask,
    // whatever this program ignores or blocks (an ignored SIGPIPE would break
    // `yes | head`). The handlers go first: the parent's must never run here.
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) (void)::sigaction(signal, &kDefaultSignalAction, nullptr);
    }
    if (plan.new_session) {
        if (::setsid() < 0) child_fails(plan, errno);
        // Set here, in the command's own process, so that what its tree leaves
        // orphaned stays in reach of kill_process_tree while it lives; this
        // program never adopts anyone's orphans.
        if (::syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0) child_fails(plan, errno);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) child_fails(plan, errno);
    if (null != 0 && (::dup2(null, 0) < 0 || ::close(null) != 0)) child_fails(plan, errno);
    if (plan.stdout_fd >= 0 && place_stream(plan.stdout_fd, 1) != 0) child_fails(plan, errno);
    if (plan.stderr_fd >= 0 && place_stream(plan.stderr_fd, 2) != 0) child_fails(plan, errno);
    if (plan.folder_fd >= 0) {
        if (::fchdir(plan.folder_fd) != 0) child_fails(plan, errno);
    } else if (plan.folder != nullptr && ::chdir(plan.folder) != 0) {
        child_fails(plan, errno);
    }
    // All but the report (above the standard streams), which the start of the program closes.
    const auto report = static_cast<unsigned>(plan.report_fd);
    if (report > 3) close_descriptor_range(3, report - 1, true);
    close_descriptor_range(report + 1, ~0U, true);
    if (::sigprocmask(SIG_SETMASK, &plan.no_signals, nullptr) != 0) child_fails(plan, errno);
    ::execve(plan.program, plan.argv, plan.envp);
    child_fails(plan, errno);
}

// Starts the child with every signal blocked, so that none of this program's
// handlers can run in it before it has put them back to the defaults. The
// calling thread waits until the child has started the program or failed.
// Returns the child's id, or -1 with errno set.
pid_t start_child(const ChildPlan& plan) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = ::vfork();
    if (pid == 0) run_child(plan);
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = err;
    return pid;
}

std::string_view variable_name(std::string_view entry) {
    std::size_t eq = entry.find('=');
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// The whole of a small /proc file, or empty. Plain reads: the process may end
// while its file is read, and a stream would throw on that read error.
std::string read_proc_file(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[1024];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return text;
}

// The pid's parent from /proc/{pid}/stat, or -1.
pid_t parent_of(const std::string& pid_name) {
    std::string line = read_proc_file("/proc/" + pid_name + "/stat");
    // The command name in parentheses may itself hold spaces or parentheses.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) return -1;
    // After ") " come the state and the parent id.
    std::size_t ppid_start = line.find(' ', close + 2);
    if (ppid_start == std::string::npos) return -1;
    return static_cast<pid_t>(std::strtol(line.c_str() + ppid_start + 1, nullptr, 10));
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::ptrdiff_t read_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t count = ::read(fd, buffer, size);
        if (count < 0 && errno == EINTR) continue;
        return count < 0 ? -1 : count;
    }
}

Result<Pipe> make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return make_error(system_error_text(errno));
    auto read_end = above_standard_streams(UniqueFd(fds[0]));
    auto write_end = above_standard_streams(UniqueFd(fds[1]));
    if (!read_end) return make_error(read_end.error());
    if (!write_end) return make_error(write_end.error());
    return Pipe{std::move(read_end).value(), std::move(write_end).value()};
}

int exit_code_of_wait_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

void ChildProcess::await_end(std::chrono::milliseconds limit) {
    if (exit_code_) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (pidfd_.valid()) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            pollfd watch{pidfd_.get(), POLLIN, 0};
            int ready = ::poll(&watch, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
            if (ready >= 0) return;  // ended, or the time is up
            if (errno != EINTR) break;
        }
    }
    std::this_thread::sleep_until(deadline);
}

Result<std::optional<int>> ChildProcess::try_wait() {
    if (exit_code_) return exit_code_;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return make_error(system_error_text(errno));
    if (got == 0) return std::optional<int>{};
    exit_code_ = exit_code_of_wait_status(status);
    return exit_code_;
}

Result<int> ChildProcess::wait() {
    if (exit_code_) return *exit_code_;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return make_error(system_error_text(errno));
    exit_code_ = exit_code_of_wait_status(status);
    return *exit_code_;
}

Status<> ChildProcess::kill() {
    // Once reaped, the id may belong to another process.
    if (exit_code_) return ok_status();
    if (::kill(pid_, SIGKILL) != 0) return make_error(system_error_text(errno));
    return ok_status();
}

Result<ChildProcess> spawn_process(const SpawnOptions& options) {
    // The system reads each of these only up to a NUL, so a text holding one
    // would run something other than what was asked for (a shortened command).
    auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    bool refused = holds_nul(options.program) || holds_nul(options.working_folder.native());
    for (const auto& argument : options.arguments) refused = refused || holds_nul(argument);
    for (const auto& [name, value] : options.added_environment) refused = refused || holds_nul(name) || holds_nul(value);
    if (refused) return make_error(system_error_text(EINVAL));

    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view name = variable_name(*entry);
        bool replaced = false;
        for (const auto& [added_name, value] : options.added_environment) {
            if (name == added_name) replaced = true;
        }
        if (!replaced) environment.emplace_back(*entry);
    }
    for (const auto& [name, value] : options.added_environment) environment.push_back(name + "=" + value);

    std::vector<char*> argv;
    for (const auto& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    auto report = make_pipe();  // above the standard streams, which the child replaces
    if (!report) return make_error(report.error());
    UniqueFd report_read = std::move(report->read_end), report_write = std::move(report->write_end);

    ChildPlan plan;
    plan.program = options.program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    if (!options.working_folder.empty()) plan.folder = options.working_folder.c_str();
    plan.folder_fd = options.working_folder_fd;
    plan.stdout_fd = options.stdout_fd;
    plan.stderr_fd = options.stderr_fd;
    plan.new_session = options.new_session;
    sigemptyset(&plan.no_signals);
    plan.report_fd = report_write.get();

    pid_t pid = start_child(plan);
    if (pid < 0) return make_error(system_error_text(errno));
    report_write.reset();
    // The end of the stream once the program has started; the error number when a step failed.
    int err = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        // The child has ended or is ending; collect it, so that no zombie is left.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return make_error(system_error_text(got == sizeof err ? err : EIO));
    }
    // The child is not collected before the runner has done so, so its id
    // cannot be taken by another process meanwhile: the descriptor is its own.
    UniqueFd pidfd;
#ifdef SYS_pidfd_open
    pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
    return ChildProcess(pid, std::move(pidfd));
}

Result<UniqueFd> open_real_folder(const std::filesystem::path& real_path) {
    const std::string& text = real_path.native();
    if (text.empty() || text[0] != '/') return make_error(system_error_text(EINVAL));
    UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return make_error(system_error_text(errno));
    std::size_t start = 1;
    while (start < text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string name = text.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        // A real path has no "." or ".."; taking them would leave the checked path.
        if (name == "." || name == ".." || name.find('\0') != std::string::npos) {
            return make_error(system_error_text(EINVAL));
        }
        // With O_NOFOLLOW a link is opened as itself, and O_DIRECTORY then refuses it.
        int next = ::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return make_error(system_error_text(errno));
        folder.reset(next);
    }
    return folder;
}

VANTO_CHILD_CODE void close_descriptors_from(int first, bool use_close_range) {
    if (first >= 0) close_descriptor_range(static_cast<unsigned>(first), ~0U, use_close_range);
}

std::vector<pid_t> find_descendants(pid_t pid) {
    std::multimap<pid_t, pid_t> children_of;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            std::string name = entry->d_name;
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            pid_t parent = parent_of(name);
            if (parent > 0) children_of.emplace(parent, static_cast<pid_t>(std::stol(name)));
        }
        closedir(proc);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> pending{pid};
    std::set<pid_t> seen{pid};
    while (!pending.empty()) {
        pid_t parent = pending.back();
        pending.pop_back();
        auto [begin, end] = children_of.equal_range(parent);
        for (auto it = begin; it != end; ++it) {
            if (seen.insert(it->second).second) {
                found.push_back(it->second);
                pending.push_back(it->second);
            }
        }
    }
    return found;
}

void kill_process_tree(pid_t pid) {
    if (pid <= 0) return;
    // Freeze first: a stopped process cannot start others, and killing the
    // group before the walk would orphan descendants in other sessions, so
    // they could no longer be found by parent id.
    ::kill(-pid, SIGSTOP);
    ::kill(pid, SIGSTOP);
    std::set<pid_t> frozen;
    for (int round = 0; round < 16; ++round) {
        bool found_new = false;
        for (pid_t descendant : find_descendants(pid)) {
            if (frozen.insert(descendant).second) {
                ::kill(descendant, SIGSTOP);
                found_new = true;
            }
        }
        if (!found_new) break;
    }
    ::kill(-pid, SIGKILL);
    for (pid_t descendant : frozen) ::kill(descendant, SIGKILL);
    ::kill(pid, SIGKILL);
}

}  // namespace vanto_ai::os
