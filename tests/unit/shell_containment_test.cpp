// A stop or a time-out ends every process a command started, however it
// tries to hide; a traced command or a background process holding the pipes
// never holds the runner. Run in a cgroup of the command's own (this machine,
// as root) and with the process-tree walk forced, as without a writable cgroup.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shell.h"
#include "platform/os/cgroup.h"
#include "platform/os/leftovers.h"
#include "platform/os/process.h"
#include "support/child_processes.h"

namespace vanto_ai::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(count));
    ::close(fd);
    return text;
}

// Live processes whose command line holds `marker` (an ended one has none).
std::vector<pid_t> live_with_marker(const std::string& marker) {
    std::vector<pid_t> found;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            long pid = std::strtol(entry->d_name, &end, 10);
            if (pid <= 0 || *end != '\0') continue;
            std::string line = read_file(fs::path("/proc") / entry->d_name / "cmdline");
            for (char& c : line) c = c == '\0' ? ' ' : c;
            if (line.find(marker) != std::string::npos && testing::process_running(static_cast<pid_t>(pid))) {
                found.push_back(static_cast<pid_t>(pid));
            }
        }
        ::closedir(proc);
    }
    return found;
}

// Polls until no live process holds the marker; what is left after the limit.
std::vector<pid_t> survivors(const std::string& marker, std::chrono::milliseconds limit = 5s) {
    auto deadline = Clock::now() + limit;
    std::vector<pid_t> left = live_with_marker(marker);
    while (!left.empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        left = live_with_marker(marker);
    }
    return left;
}

// Ends what a failed test left behind.
void kill_marked(const std::string& marker) {
    for (int round = 0; round < 50; ++round) {
        auto left = live_with_marker(marker);
        if (left.empty()) return;
        for (pid_t pid : left) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(20ms);
    }
}

// Zombie children of this process, after giving the runner's shared thread time to collect them.
std::vector<pid_t> lasting_zombies(std::chrono::milliseconds limit = 5s) {
    auto deadline = Clock::now() + limit;
    auto zombies = testing::zombie_children();
    while (!zombies.empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        zombies = testing::zombie_children();
    }
    return zombies;
}

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::size_t count_entries(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
    return count;
}

enum class Containment { Cgroup, Walk };

class Containing : public ::testing::TestWithParam<Containment> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vanto-contain-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = fs::canonical(pattern);
        static std::atomic<int> counter{0};
        marker_ = "vanto-escape-marker-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        if (GetParam() == Containment::Cgroup) {
            if (!os::CommandCgroups::program().usable()) GTEST_SKIP() << "no writable cgroup v2 here";
        } else {
            timings_.cgroups = &no_cgroups_;
        }
    }
    void TearDown() override {
        kill_marked(marker_);
        EXPECT_TRUE(lasting_zombies().empty()) << "zombie children left";
        fs::remove_all(folder_);
    }

    ShellRequest request(std::string command, std::uint32_t timeout = 120) const {
        return ShellRequest{std::move(command), folder_, timeout};
    }
    std::string helper(const std::string& arguments) const {
        return std::string(VANTO_ESCAPE_HELPER) + " " + arguments + " " + marker_;
    }
    bool wait_for_file(const std::string& name, std::chrono::milliseconds limit = 10s) const {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (fs::exists(folder_ / name)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Runs the command until "ready" appears and then stops it, or lets its time-out (2 s) end it.
    StepOutcome run_until_ended(const std::string& command, bool stop_it) {
        fs::remove(folder_ / "ready");
        auto stop = std::make_shared<std::atomic<bool>>(false);
        std::thread stopper([&] {
            if (stop_it && wait_for_file("ready")) stop->store(true);
        });
        StepOutcome outcome = run_shell_command(request(command, stop_it ? 60 : 2), stop, timings_);
        stopper.join();
        return outcome;
    }

    fs::path folder_;
    std::string marker_;
    RunnerTimings timings_;
    os::CommandCgroups no_cgroups_{std::nullopt, ""};
};

INSTANTIATE_TEST_SUITE_P(Runner, Containing, ::testing::Values(Containment::Cgroup, Containment::Walk),
                         [](const auto& param_info) { return param_info.param == Containment::Cgroup ? "Cgroup" : "Walk"; });

TEST_P(Containing, EveryEscapeEndsWithAStopOrATimeOut) {
    struct Case {
        const char* name;
        std::string arguments;
        bool walk_reaches;  // without a cgroup
    };
    const Case cases[] = {
        // Clears the inherited child-subreaper flag, then forks twice into a new session.
        {"leaving the subreaper", "unsubreaper", false},
        // 200 clones that are children of this program, outside the command's tree.
        {"clones with CLONE_PARENT", "clone-parent 200", true},
        // Eight processes that keep forking, the parent ending, the child calling setsid.
        {"hopping", "hop 8", true},
    };
    for (const auto& c : cases) {
        if (GetParam() == Containment::Walk && !c.walk_reaches) continue;
        for (bool stop_it : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (stop_it ? ", stop" : ", time-out"));
            StepOutcome outcome = run_until_ended("exec " + helper(c.arguments) + " >/dev/null 2>&1", stop_it);
            EXPECT_EQ(outcome.label, stop_it ? "Stopped" : "Timed out after 2 s");
            EXPECT_TRUE(survivors(marker_).empty()) << "processes survived";
            EXPECT_TRUE(lasting_zombies().empty()) << "zombie children left";
            kill_marked(marker_);
        }
    }
}

TEST_P(Containing, ATracerFromAnEarlierStepNeverHoldsTheRunner) {
    struct Case {
        const char* name;
        int code;  // the traced command's exit code; -1: it stays
        bool stop;
        const char* label;
    };
    const Case cases[] = {
        {"ends on its own", 3, false, "Exit code 3"},
        {"stopped", -1, true, "Stopped"},
        {"timed out", -1, false, "Timed out after 2 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kill_marked(marker_);
        for (const char* name : {"target.pid", "seized", "ready", "tracer-ready"}) fs::remove(folder_ / name);
        // A background process of an earlier step, allowed after its normal
        // end, traces the next command and never waits for it.
        StepOutcome first = run_shell_command(
            request(helper("seize target.pid") + " >/dev/null 2>&1 & echo started"), nullptr, timings_);
        ASSERT_EQ(first.text, "Exit code: 0\n--- output ---\nstarted");
        ASSERT_TRUE(wait_for_file("tracer-ready"));

        auto stop = std::make_shared<std::atomic<bool>>(false);
        std::thread stopper([&] {
            if (c.stop && wait_for_file("ready")) stop->store(true);
        });
        const double cpu_before = thread_cpu_seconds();
        const auto begin = Clock::now();
        StepOutcome outcome =
            run_shell_command(request("exec " + helper("traced " + std::to_string(c.code)), 2), stop, timings_);
        const auto took = Clock::now() - begin;
        const double cpu = thread_cpu_seconds() - cpu_before;
        stopper.join();
        EXPECT_TRUE(fs::exists(folder_ / "seized")) << "the command was not traced";
        EXPECT_EQ(outcome.label, c.label);
        if (c.code >= 0) {
            EXPECT_EQ(outcome.text, "Exit code: 3\n--- output ---\ntraced out");
        }
        // Its end is seen at once: not at the time-out, and not once the tracer lets go.
        EXPECT_LT(took, c.code >= 0 ? 1500ms : 4500ms);
        // The runner waits on the pidfd; it never spins on an end it cannot collect.
        EXPECT_LT(cpu, 0.3) << "seconds of processor time";
    }
    // Once the tracer is gone, the ends it held are collected.
    kill_marked(marker_);
}

TEST_P(Containing, BackgroundProcessesHoldingThePipesTenSteps) {
    // Commands get the descriptor limit the program started with, the program
    // itself the hard limit.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 256) GTEST_SKIP() << "the hard descriptor limit is too low to raise";
    rlimit low = limit;
    low.rlim_cur = 30;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    os::raise_descriptor_limit();

    timings_.reader_grace = 100ms;
    const std::size_t threads_before = count_entries("/proc/self/task");
    for (int step = 0; step < 10; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // The background process writes after its step has ended: it must not meet a closed pipe.
        StepOutcome outcome = run_shell_command(
            request("ulimit -n; (sleep 0.3; echo late; echo late >&2; touch wrote." + std::to_string(step) +
                    "; exec " + helper("sleep") + ") & echo done"),
            nullptr, timings_);
        EXPECT_EQ(outcome.text, "Exit code: 0\n--- output ---\n30\ndone");
    }
    // No thread per step: at most the one shared thread that drains what is still held.
    EXPECT_LE(count_entries("/proc/self/task"), threads_before + 1);
    for (int step = 0; step < 10; ++step) {
        EXPECT_TRUE(wait_for_file("wrote." + std::to_string(step))) << step;
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(live_with_marker(marker_).size(), 10u) << "a background process died writing to its pipes";
    EXPECT_EQ(os::Leftovers::shared().counts().pipes, 20u);
    // Once they end, their pipes are closed and their cgroups removed.
    kill_marked(marker_);
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && (os::Leftovers::shared().counts().pipes != 0 ||
                                       os::Leftovers::shared().counts().cgroups != 0)) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(os::Leftovers::shared().counts().pipes, 0u);
    EXPECT_EQ(os::Leftovers::shared().counts().cgroups, 0u);
}

TEST_P(Containing, TheCommandRunsInItsOwnCgroupWhichGoesAfterwards) {
    StepOutcome outcome = run_shell_command(request("cat /proc/self/cgroup | grep '^0::'"), nullptr, timings_);
    ASSERT_TRUE(outcome.text.starts_with("Exit code: 0\n--- output ---\n0::")) << outcome.text;
    const std::string own = "vanto-ai-command-" + std::to_string(::getpid()) + "-";
    if (GetParam() == Containment::Walk) {
        EXPECT_EQ(outcome.text.find(own), std::string::npos) << outcome.text;
        return;
    }
    ASSERT_NE(outcome.text.find(own), std::string::npos) << outcome.text;
    std::string path = outcome.text.substr(outcome.text.find("0::") + 3);
    auto mount = os::find_cgroup2_mount(read_file("/proc/self/mountinfo"));
    ASSERT_TRUE(mount);
    auto folder = os::cgroup_folder(*mount, path);
    ASSERT_TRUE(folder);
    EXPECT_FALSE(fs::exists(*folder)) << *folder << " was left behind";
}

TEST(CgroupLocation, MountAndOwnCgroup) {
    const std::string mountinfo =
        "24 29 0:22 / /sys rw,nosuid - sysfs sysfs rw\n"
        "31 24 0:27 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
        "41 31 0:38 /user.slice /sys/fs/cgroup/unified\\040dir rw,relatime shared:9 - cgroup2 cgroup2 rw\n";
    auto mount = os::find_cgroup2_mount(mountinfo);
    ASSERT_TRUE(mount);
    EXPECT_EQ(*mount, (os::CgroupMount{"/sys/fs/cgroup/unified dir", "/user.slice"}));
    EXPECT_FALSE(os::find_cgroup2_mount("31 24 0:27 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"));

    EXPECT_EQ(os::find_own_cgroup("4:memory:/x\n0::/user.slice/app.scope\n"), "/user.slice/app.scope");
    EXPECT_EQ(os::find_own_cgroup("0::/\n"), "/");
    EXPECT_FALSE(os::find_own_cgroup("4:memory:/x\n1:name=systemd:/\n"));

    struct Case {
        std::string root, path;
        std::optional<fs::path> folder;
    };
    const Case cases[] = {
        {"/", "/", fs::path("/cg")},
        {"/", "/a/b", fs::path("/cg/a/b")},
        {"/a", "/a/b", fs::path("/cg/b")},
        {"/a", "/ab", std::nullopt},         // not under the mount's root
        {"/a", "/other", std::nullopt},
        {"/", "/a (deleted)", std::nullopt},  // a removed cgroup
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root + " " + c.path);
        EXPECT_EQ(os::cgroup_folder(os::CgroupMount{"/cg", c.root}, c.path), c.folder);
    }
}

}  // namespace
}  // namespace vanto_ai::agent
