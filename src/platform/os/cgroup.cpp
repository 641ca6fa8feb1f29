#include "platform/os/cgroup.h"

#ifdef __linux__

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/os/system_text.h"

namespace vanto_ai::os {

namespace {

// The whole of a small kernel file (proc or cgroup), or empty. Plain reads:
// such files change under the reader.
std::string read_small_file(int dir_fd, const char* name) {
    std::string text;
    int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return text;
}

// mountinfo writes space, tab, newline and backslash in a path as \ooo.
std::string unescape_mount_field(std::string_view field) {
    auto octal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            text.push_back(field[i]);
        }
    }
    return text;
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start < line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        if (end > start) fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

// "populated 1" in the text of cgroup.events.
bool events_say_populated(std::string_view events) {
    std::size_t at = events.find("populated ");
    if (at == std::string_view::npos) return true;
    return at + 10 < events.size() && events[at + 10] != '0';
}

bool is_own_zombie(pid_t pid) {
    std::string line = read_small_file(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/stat").c_str());
    std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) return false;
    char state = line[close + 2];
    pid_t parent = static_cast<pid_t>(std::strtol(line.c_str() + close + 4, nullptr, 10));
    return parent == ::getpid() && (state == 'Z' || state == 'X');
}

}  // namespace

std::optional<CgroupMount> find_cgroup2_mount(std::string_view mountinfo) {
    std::size_t start = 0;
    while (start < mountinfo.size()) {
        std::size_t end = mountinfo.find('\n', start);
        if (end == std::string_view::npos) end = mountinfo.size();
        std::string_view line = mountinfo.substr(start, end - start);
        start = end + 1;
        // id parent major:minor root mount-point options [optional fields] - type source super-options
        std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        auto before = split_fields(line.substr(0, dash));
        auto after = split_fields(line.substr(dash + 3));
        if (before.size() < 5 || after.empty() || after[0] != "cgroup2") continue;
        return CgroupMount{unescape_mount_field(before[4]), unescape_mount_field(before[3])};
    }
    return std::nullopt;
}

std::optional<std::string> find_own_cgroup(std::string_view proc_cgroup) {
    std::size_t start = 0;
    while (start < proc_cgroup.size()) {
        std::size_t end = proc_cgroup.find('\n', start);
        if (end == std::string_view::npos) end = proc_cgroup.size();
        std::string_view line = proc_cgroup.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("0::/")) return std::string(line.substr(3));
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> cgroup_folder(const CgroupMount& mount, std::string_view path) {
    std::string_view root = mount.root;
    if (root == "/") root = "";
    if (!path.starts_with(root) || (path.size() > root.size() && path[root.size()] != '/')) return std::nullopt;
    std::string_view rest = path.substr(root.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    // A cgroup that has been removed reads "/path (deleted)": nothing can be made under it.
    if (rest.find(" (deleted)") != std::string_view::npos) return std::nullopt;
    return rest.empty() ? mount.mount_point : mount.mount_point / std::string(rest);
}

CommandCgroup::CommandCgroup(std::filesystem::path folder, std::string path, UniqueFd folder_fd, UniqueFd events)
    : folder_(std::move(folder)), path_(std::move(path)), folder_fd_(std::move(folder_fd)), events_(std::move(events)) {}

bool CommandCgroup::populated() const {
    char buffer[256];
    ssize_t count;
    do {
        // From the start each time; the read also takes the change that poll reported.
        count = ::pread(events_.get(), buffer, sizeof buffer - 1, 0);
    } while (count < 0 && errno == EINTR);
    if (count <= 0) return true;
    return events_say_populated(std::string_view(buffer, static_cast<std::size_t>(count)));
}

bool CommandCgroup::kill() const {
    int fd = ::openat(folder_fd_.get(), "cgroup.kill", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t written;
    do {
        written = ::write(fd, "1", 1);
    } while (written < 0 && errno == EINTR);
    ::close(fd);
    return written == 1;
}

bool CommandCgroup::await_empty(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!populated()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // A change of cgroup.events since the last read wakes poll with POLLPRI.
        pollfd watch{events_.get(), POLLPRI, 0};
        if (::poll(&watch, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return !populated();
    }
}

namespace {

// Removes an empty cgroup with the cgroups a command may have made inside it
// (as root it can), innermost first.
bool remove_cgroup_folder(const std::string& folder, int depth) {
    if (::rmdir(folder.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EBUSY || depth > 32) return false;
    std::vector<std::string> inner;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (entry->d_type == DT_DIR && name != "." && name != "..") inner.push_back(folder + "/" + name);
        }
        ::closedir(dir);
    }
    if (inner.empty()) return false;
    for (const auto& folder_inside : inner) {
        if (!remove_cgroup_folder(folder_inside, depth + 1)) return false;
    }
    return ::rmdir(folder.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

bool CommandCgroup::remove() {
    if (removed_) return true;
    // rmdir goes by name, a name only this program makes.
    removed_ = remove_cgroup_folder(folder_.native(), 0);
    return removed_;
}

bool CommandCgroup::holds(pid_t pid) const {
    std::string text = read_small_file(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/cgroup").c_str());
    auto path = find_own_cgroup(text);
    if (!path) return false;
    // After its cgroup is removed, an ended process still names it, marked.
    return *path == path_ || *path == path_ + " (deleted)";
}

CommandCgroups& CommandCgroups::program() {
    static CommandCgroups* cgroups = [] {
        std::optional<std::filesystem::path> folder;
        std::string path;
        auto mount = find_cgroup2_mount(read_small_file(AT_FDCWD, "/proc/self/mountinfo"));
        auto own = find_own_cgroup(read_small_file(AT_FDCWD, "/proc/self/cgroup"));
        if (mount && own) {
            folder = cgroup_folder(*mount, *own);
            path = *own;
        }
        return new CommandCgroups(folder, path);  // for the whole run of the program
    }();
    return *cgroups;
}

CommandCgroups::CommandCgroups(std::optional<std::filesystem::path> parent_folder, std::string parent_path)
    : parent_folder_(std::move(parent_folder)), parent_path_(std::move(parent_path)), usable_(parent_folder_.has_value()) {
    if (parent_path_ == "/") parent_path_.clear();
}

Result<CommandCgroup> CommandCgroups::make() {
    if (!usable_) return make_error("no cgroup of the program's own can hold commands");
    // The process id keeps programs that share a cgroup apart; the count keeps
    // this program's commands apart.
    std::string name = "vanto-ai-command-" + std::to_string(::getpid()) + "-" + std::to_string(counter_.fetch_add(1));
    std::filesystem::path folder = *parent_folder_ / name;
    if (::mkdir(folder.c_str(), 0755) != 0) {
        int err = errno;
        if (err != EEXIST) usable_ = false;
        return make_error(system_error_text(err));
    }
    UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd events(folder_fd.valid() ? ::openat(folder_fd.get(), "cgroup.events", O_RDONLY | O_CLOEXEC) : -1);
    // cgroup.kill (Linux 5.14) is what ends a command as a whole; without it
    // the process-tree walk is used.
    bool has_kill = folder_fd.valid() && ::faccessat(folder_fd.get(), "cgroup.kill", W_OK, 0) == 0;
    if (!events.valid() || !has_kill) {
        int err = errno;
        ::rmdir(folder.c_str());
        usable_ = false;
        return make_error(system_error_text(err));
    }
    return CommandCgroup(folder, parent_path_ + "/" + name, std::move(folder_fd), std::move(events));
}

void reap_own_children_if(bool (*belongs)(pid_t, const void*), const void* context) {
    // Look, without collecting, at one ended child: most often none, or one of the command's.
    for (;;) {
        siginfo_t info{};
        int got;
        do {
            got = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
        } while (got < 0 && errno == EINTR);
        if (got != 0 || info.si_pid == 0) return;
        pid_t pid = info.si_pid;
        if (!belongs(pid, context)) break;
        while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
        }
    }
    // Another part of the program has an ended child it has not yet collected:
    // find the command's among all of them.
    std::vector<pid_t> found;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            long pid = std::strtol(entry->d_name, &end, 10);
            if (pid <= 0 || end == entry->d_name || *end != '\0') continue;
            if (is_own_zombie(static_cast<pid_t>(pid))) found.push_back(static_cast<pid_t>(pid));
        }
        ::closedir(proc);
    }
    for (pid_t pid : found) {
        // Only this program collects its children, so the pid is still the one looked at.
        if (belongs(pid, context)) {
            while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
            }
        }
    }
}

}  // namespace vanto_ai::os

#endif  // __linux__
