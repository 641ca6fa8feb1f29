// A cgroup v2 of its own for each command (Linux), as systemd keeps a unit's
// processes: the kernel counts every process the command starts into it,
// whatever it does to leave its parent, its session or its process group, so
// one write to cgroup.kill ends them all and cgroup.events tells when none is
// left. The cgroups are made under the program's own cgroup, which on a
// systemd desktop is a scope its user owns.
#pragma once

#ifdef __linux__

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/process.h"
#include "platform/result.h"

namespace vanto_ai::os {

// Where the cgroup2 hierarchy is mounted, from the text of /proc/self/mountinfo:
// the mount point and the hierarchy path of the mount's root. None when no
// cgroup2 file system is mounted.
struct CgroupMount {
    std::filesystem::path mount_point;
    std::string root;  // "/" unless a cgroup namespace or a bind mount shows only part of it
    bool operator==(const CgroupMount&) const = default;
};
std::optional<CgroupMount> find_cgroup2_mount(std::string_view mountinfo);

// The program's own cgroup v2 path ("0::/path" in /proc/self/cgroup), or none.
std::optional<std::string> find_own_cgroup(std::string_view proc_cgroup);

// The folder of the cgroup `path` under that mount, or none when the mount does
// not show it.
std::optional<std::filesystem::path> cgroup_folder(const CgroupMount& mount, std::string_view path);

// One command's cgroup. Dropping it closes its descriptors; remove() takes the
// cgroup away once it is empty.
class CommandCgroup {
public:
    CommandCgroup(std::filesystem::path folder, std::string path, UniqueFd folder_fd, UniqueFd events);

    // The open folder, for SpawnOptions::cgroup_fd.
    NativeFile folder_fd() const { return folder_fd_.get(); }
    // Its path in the hierarchy, as /proc/{pid}/cgroup names it.
    const std::string& path() const { return path_; }
    const std::filesystem::path& folder() const { return folder_; }
    // cgroup.events: readable for poll (POLLPRI) and inotify (IN_MODIFY) on a change.
    NativeFile events_fd() const { return events_.get(); }

    // Whether a live process is still in it ("populated 1"); a process that
    // has ended but is not yet reaped no longer counts. True when it cannot be read.
    bool populated() const;
    // SIGKILL to every process in it, atomically: none can start another meanwhile.
    bool kill() const;
    // Waits up to `limit` until no live process is left in it; true when none is.
    bool await_empty(std::chrono::milliseconds limit) const;
    // Removes the cgroup (only an empty one can go); true when it is gone.
    bool remove();

    // Whether `pid` is (or, having ended, was) in this cgroup.
    bool holds(pid_t pid) const;

private:
    std::filesystem::path folder_;
    std::string path_;
    UniqueFd folder_fd_;
    UniqueFd events_;
    bool removed_ = false;
};

// Makes the commands' cgroups under one parent cgroup. Thread-safe.
class CommandCgroups {
public:
    // Under the program's own cgroup, found from /proc/self; unusable (make()
    // always fails) when the cgroup2 hierarchy is not mounted or not writable
    // there, or when the kernel lacks cgroup.kill (before 5.14).
    static CommandCgroups& program();

    // Under `parent` (its folder); none makes a maker that never makes one.
    explicit CommandCgroups(std::optional<std::filesystem::path> parent_folder, std::string parent_path);

    // A new, empty cgroup for one command, or the reason there is none. After
    // the first refusal (no permission, no cgroup.kill) it no longer tries.
    Result<CommandCgroup> make();
    // Called when the kernel refused to start a child into a cgroup (no
    // clone3, or a cgroup the process may not move into): stop trying.
    void give_up() { usable_ = false; }
    bool usable() const { return usable_; }

private:
    std::optional<std::filesystem::path> parent_folder_;
    std::string parent_path_;
    std::atomic<bool> usable_;
    std::atomic<std::uint64_t> counter_{0};
};

// Reaps, without waiting, this program's ended children that `belongs` (a pid
// test) accepts: the command's processes that were made children of the
// program (clone with CLONE_PARENT). Other children are never waited for.
template <class Belongs>
void reap_own_children(Belongs belongs);

// The same with a plain function pointer (the template's body).
void reap_own_children_if(bool (*belongs)(pid_t, const void*), const void* context);

template <class Belongs>
void reap_own_children(Belongs belongs) {
    reap_own_children_if([](pid_t pid, const void* context) { return (*static_cast<const Belongs*>(context))(pid); },
                         &belongs);
}

}  // namespace vanto_ai::os

#endif  // __linux__
