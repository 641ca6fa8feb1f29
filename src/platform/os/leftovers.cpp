#include "platform/os/leftovers.h"

#ifdef __linux__

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vanto_ai::os {

namespace {

struct WatchedCgroup {
    CommandCgroup cgroup;
    int watch = -1;  // the inotify watch on its cgroup.events
};

}  // namespace

struct Leftovers::State {
    std::mutex mutex;
    std::list<UniqueFd> pipes;
    std::list<WatchedCgroup> cgroups;
    std::list<ChildProcess> children;
    UniqueFd wake;     // an eventfd: something was handed over
    UniqueFd changes;  // inotify on the cgroups' cgroup.events
    bool running = false;

    void ensure_running();
    void notify();
    void loop();
    // Each returns true when the thing is done with and can be dropped.
    static bool read_or_done(const UniqueFd& pipe);
    bool settle(WatchedCgroup& watched);
};

Leftovers& Leftovers::shared() {
    static Leftovers* leftovers = new Leftovers();  // with its thread, for the whole run
    return *leftovers;
}

Leftovers::State& Leftovers::state() {
    static State* kept = new State();
    return *kept;
}

void Leftovers::State::ensure_running() {
    if (running) return;
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    changes.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    try {
        std::thread(&State::loop, this).detach();
        running = true;
    } catch (const std::system_error&) {
        // Without the thread the pipes stay open (no one is sent SIGPIPE)
        // and the cgroups stay; the next hand-over tries again.
    }
}

void Leftovers::State::notify() {
    std::uint64_t one = 1;
    if (wake.valid()) (void)!::write(wake.get(), &one, sizeof one);
}

bool Leftovers::State::read_or_done(const UniqueFd& pipe) {
    char buffer[16384];
    ssize_t count = ::read(pipe.get(), buffer, sizeof buffer);
    if (count > 0) return false;
    return count == 0 || (errno != EINTR && errno != EAGAIN);
}

bool Leftovers::State::settle(WatchedCgroup& watched) {
    if (watched.cgroup.populated()) return false;
    const CommandCgroup& cgroup = watched.cgroup;
    reap_own_children([&](pid_t pid) { return cgroup.holds(pid); });
    if (!watched.cgroup.remove()) return false;
    if (watched.watch >= 0) ::inotify_rm_watch(changes.get(), watched.watch);
    return true;
}

void Leftovers::State::loop() {
    std::vector<pollfd> watches;
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard lock(mutex);
            watches.clear();
            watches.push_back({wake.get(), POLLIN, 0});
            watches.push_back({changes.get(), POLLIN, 0});
            for (const auto& pipe : pipes) watches.push_back({pipe.get(), POLLIN, 0});
            // A traced end shows no change when its tracer lets go, so it is
            // asked again now and then; a cgroup is looked at now and then too,
            // in case a change was missed (a full inotify queue).
            if (!children.empty()) timeout = 500;
            else if (!cgroups.empty()) timeout = 5000;
        }
        int ready = ::poll(watches.data(), watches.size(), timeout);
        if (ready < 0 && errno != EINTR) ready = 0;

        std::lock_guard lock(mutex);
        std::uint64_t count;
        while (::read(wake.get(), &count, sizeof count) > 0) {
        }
        char events[4096];
        while (::read(changes.get(), events, sizeof events) > 0) {
        }
        for (std::size_t i = 2; i < watches.size(); ++i) {
            if (watches[i].revents == 0) continue;
            for (auto it = pipes.begin(); it != pipes.end(); ++it) {
                if (it->get() != watches[i].fd) continue;
                if (read_or_done(*it)) pipes.erase(it);
                break;
            }
        }
        // Cgroups are looked at on a change, a hand-over or the periodic look, not on pipe traffic.
        bool look = ready == 0 || watches[0].revents != 0 || watches[1].revents != 0;
        for (auto it = cgroups.begin(); look && it != cgroups.end();) {
            if (it->watch < 0) {
                it->watch = ::inotify_add_watch(changes.get(), (it->cgroup.folder() / "cgroup.events").c_str(), IN_MODIFY);
            }
            it = settle(*it) ? cgroups.erase(it) : std::next(it);
        }
        for (auto it = children.begin(); it != children.end();) it = it->collect() ? children.erase(it) : std::next(it);
    }
}

void Leftovers::drain(UniqueFd pipe) {
    if (!pipe.valid()) return;
    int flags = ::fcntl(pipe.get(), F_GETFL);
    if (flags >= 0) ::fcntl(pipe.get(), F_SETFL, flags | O_NONBLOCK);
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.ensure_running();
    s.pipes.push_back(std::move(pipe));
    s.notify();
}

void Leftovers::watch(CommandCgroup cgroup) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.ensure_running();
    s.cgroups.push_back(WatchedCgroup{std::move(cgroup), -1});
    s.notify();
}

void Leftovers::collect(ChildProcess child) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.ensure_running();
    s.children.push_back(std::move(child));
    s.notify();
}

Leftovers::Counts Leftovers::counts() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return Counts{s.pipes.size(), s.cgroups.size(), s.children.size()};
}

}  // namespace vanto_ai::os

#endif  // __linux__
