/*
 * Reads /proc/<pid>/stat to learn a process's state letter and parent id, and builds three checks
 * on that reading. The checks list this process's children in state Z or X, tell whether one
 * process still runs, and poll that until the process is gone or a deadline passes. All of them go
 * through read_stat, which reports not found when the file can't be opened or parsed, so a process
 * that has vanished reads as not running.
 */
#include "support/child_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace vanto_ai::testing {

namespace {

struct StatLine {
    bool found = false;
    char state = '?';
    pid_t parent = -1;
};

StatLine read_stat(const std::string& pid) {
    StatLine stat;
    // Plain reads: the process may end while its file is read, and a stream would throw.
    std::string line;
    int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return stat;
    char buffer[1024];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(count));
    ::close(fd);
    // The command name sits in parentheses and may itself hold ')' or spaces, so the last ')' ends
    // it; the state follows one space later and the parent id after another. E.g. "123 (a) b) S 1
    // ..." gives close at the second ')', state 'S' at close+2 and parent 1 parsed from close+4.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) return stat;
    stat.found = true;
    stat.state = line[close + 2];
    stat.parent = static_cast<pid_t>(std::strtol(line.c_str() + close + 4, nullptr, 10));
    return stat;
}

}  // namespace

std::vector<pid_t> zombie_children() {
    std::vector<pid_t> zombies;
    pid_t self = getpid();
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            std::string name = entry->d_name;
            // Only all-digit names are processes, so ".", ".." and names such as "self" are
            // skipped.
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            StatLine stat = read_stat(name);
            // X counts as well as Z, the same pair process_running treats as ended.
            if (stat.found && stat.parent == self && (stat.state == 'Z' || stat.state == 'X')) {
                zombies.push_back(static_cast<pid_t>(std::stol(name)));
            }
        }
        closedir(proc);
    }
    return zombies;
}

bool process_running(pid_t pid) {
    StatLine stat = read_stat(std::to_string(pid));
    return stat.found && stat.state != 'Z' && stat.state != 'X';
}

bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (process_running(pid)) {
        // The deadline is tested only after a check that still finds the process running, so a
        // zero limit still checks once, and a process already gone returns true.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace vanto_ai::testing
