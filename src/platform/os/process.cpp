#include "platform/os/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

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

// Owns the posix_spawn attribute and file action objects for one start.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actions_ready = false;
    bool attributes_ready = false;
    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }
};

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

    SpawnSetup setup;
    int err = posix_spawn_file_actions_init(&setup.actions);
    if (err != 0) return make_error(system_error_text(err));
    setup.actions_ready = true;
    err = posix_spawnattr_init(&setup.attributes);
    if (err != 0) return make_error(system_error_text(err));
    setup.attributes_ready = true;

    posix_spawn_file_actions_t* actions = &setup.actions;
    if (!options.working_folder.empty()) {
        err = posix_spawn_file_actions_addchdir_np(actions, options.working_folder.c_str());
        if (err != 0) return make_error(system_error_text(err));
    }
    err = posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
    if (err == 0 && options.stdout_fd >= 0) err = posix_spawn_file_actions_adddup2(actions, options.stdout_fd, 1);
    if (err == 0 && options.stderr_fd >= 0) err = posix_spawn_file_actions_adddup2(actions, options.stderr_fd, 2);
    if (err != 0) return make_error(system_error_text(err));

    // The command gets default signal handling and an empty mask whatever this
    // program ignores or blocks (an ignored SIGPIPE would break `yes | head`).
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigset_t mask;
    sigemptyset(&mask);
    err = posix_spawnattr_setflags(&setup.attributes, flags);
    if (err == 0) err = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    if (err == 0) err = posix_spawnattr_setsigmask(&setup.attributes, &mask);
    if (err != 0) return make_error(system_error_text(err));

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

    pid_t pid = -1;
    err = posix_spawn(&pid, options.program.c_str(), actions, &setup.attributes, argv.data(), envp.data());
    if (err != 0) return make_error(system_error_text(err));
    return ChildProcess(pid);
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
