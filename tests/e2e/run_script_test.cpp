// make run's script as a person runs it: from make, on a terminal, on a
// machine without a display, ended with Ctrl+C. The key is typed into the
// terminal, so the terminal's own rules decide which processes it reaches.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "program_harness.h"
#include "support/paths.h"

namespace vanto_ai {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Processes whose environment holds exactly `entry` ("NAME=value").
std::vector<pid_t> processes_with_env(const std::string& entry) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        std::ifstream in(fs::path("/proc") / e->d_name / "environ", std::ios::binary);
        for (std::string item; std::getline(in, item, '\0');)
            if (item == entry) found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

// A make started on a fresh terminal, its output collected as it comes. Every
// process it starts carries a mark in its environment, by which the test finds
// what is left and ends it when the test fails.
class TerminalMake {
public:
    // Runs `make -f makefile target` with `env_unset` removed and `env_set` added.
    TerminalMake(const fs::path& makefile, const std::string& target, const std::vector<std::string>& env_unset,
                 const std::vector<std::pair<std::string, std::string>>& env_set)
        : mark_value_(std::to_string(std::random_device{}())) {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            for (const auto& name : env_unset) unsetenv(name.c_str());
            for (const auto& [name, value] : env_set) setenv(name.c_str(), value.c_str(), 1);
            setenv(kMarkName, mark_value_.c_str(), 1);
            execlp("make", "make", "-s", "-f", makefile.c_str(), target.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~TerminalMake() {
        if (pid_ > 0 && !exit_code_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (pid_t pid : left_running()) kill(pid, SIGKILL);
        if (master_ >= 0) close(master_);
    }
    TerminalMake(const TerminalMake&) = delete;
    TerminalMake& operator=(const TerminalMake&) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }
    // Processes started by the make that still run.
    std::vector<pid_t> left_running() const { return processes_with_env(kMarkName + ("=" + mark_value_)); }
    const std::string& output() const { return output_; }

    // Reads until `text` has been printed or `limit` passes.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (output_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end || !read_some(100ms)) return false;
        }
        return true;
    }

    // What a person's Ctrl+C sends.
    void type_ctrl_c() {
        const char key = '\x03';
        ASSERT_EQ(write(master_, &key, 1), 1);
    }

    // make's exit code (a signal counts as 128 + its number), none when it still runs after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!exit_code_ && std::chrono::steady_clock::now() < end) {
            read_some(100ms);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        while (exit_code_ && read_some(100ms)) {
        }
        return exit_code_;
    }

private:
    // False at the terminal's end (every process on it has closed it).
    bool read_some(std::chrono::milliseconds limit) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return !exit_code_;
        char buffer[4096];
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    static constexpr const char* kMarkName = "VANTO_RUN_TEST_MARK";
    std::string mark_value_;
    pid_t pid_ = -1;
    int master_ = -1;
    std::string output_;
    std::optional<int> exit_code_;
};

TEST(RunScript, CtrlCOnMakeRunEndsEverythingQuietlyWithExitCodeZero) {
    const fs::path dir = testing::test_output_dir() / "run-script";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The recipe of the project's make run, on the build this test belongs to.
    const fs::path makefile = dir / "Makefile";
    std::ofstream(makefile) << "run:\n\t@" << (testing::source_dir() / "scripts" / "run-vanto-ai").string() << " "
                            << VANTO_BUILD_DIR << "\n";
    const fs::path screenshot = dir / "run-screen.png";

    TerminalMake make(makefile, "run", {"DISPLAY", "WAYLAND_DISPLAY", "VANTO_SESSION_ID", "VANTO_SESSION_DIR"},
                      {{"VANTO_RUN_SCREENSHOT", screenshot.string()}});
    ASSERT_TRUE(make.started());
    ASSERT_TRUE(make.wait_for_output("the screen is saved every 3 s", 120s)) << make.output();
    // A screenshot means the session, the service and the program are all up.
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(screenshot); }, 60s)) << make.output();

    make.type_ctrl_c();
    auto code = make.wait_exit(60s);
    ASSERT_TRUE(code) << make.output();
    EXPECT_EQ(*code, 0) << make.output();
    const std::string& out = make.output();
    EXPECT_NE(out.find("run-vanto-ai: stopping"), std::string::npos) << out;
    for (const char* noise : {"make: ***", "Failed to launch bus", "killed by signal"})
        EXPECT_EQ(out.find(noise), std::string::npos) << noise << " in:\n" << out;
    EXPECT_TRUE(testing::eventually([&] { return make.left_running().empty(); }, 10s))
        << "still running after the run ended: " << make.left_running().size() << " process(es)";
}

}  // namespace
}  // namespace vanto_ai
