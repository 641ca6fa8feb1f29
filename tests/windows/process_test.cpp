// Starting processes on Windows: the raw command line, the environment, and
// which program runs.
#include "platform/os/process.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shell.h"
#include "platform/os/paths.h"
#include "support/win_test.h"

namespace vanto_ai::os {
namespace {

namespace fs = std::filesystem;

struct Ran {
    int exit_code = -1;
    std::string output;
};

// Runs the options' program with its standard output on a pipe; empty
// output and exit code -1 when it can't start.
Ran run(SpawnOptions options) {
    auto pipe = make_pipe();
    if (!pipe) return {};
    options.stdout_fd = pipe->write_end.get();
    auto child = spawn_process(options);
    pipe->write_end.reset();
    if (!child) return {};
    Ran ran;
    char buffer[4096];
    for (std::ptrdiff_t n; (n = read_some(pipe->read_end.get(), buffer, sizeof buffer)) > 0;) {
        ran.output.append(buffer, static_cast<std::size_t>(n));
    }
    auto code = child->wait();
    ran.exit_code = code.ok() ? code.value() : -1;
    return ran;
}

TEST(SpawnProcess, CommandLineReachesTheProgramVerbatim) {
    const std::string self = "\"" + testing::self_path() + "\"";
    // Odd quoting, trailing and doubled spaces, backslashes before quotes and
    // characters beyond ASCII: nothing is added, escaped or dropped.
    const std::string tails[] = {
        " --helper command-line",
        " --helper command-line  \"x y\"  a\\\"b \"\" \\\\ ",
        " --helper command-line /d /s /c \"echo \"a & b\" | %PATH% ^& caf\u00E9 \U0001F600\"",
    };
    for (const auto& tail : tails) {
        SpawnOptions options;
        options.program = testing::self_path();
        options.command_line = self + tail;
        const Ran ran = run(options);
        EXPECT_EQ(ran.exit_code, 0) << tail;
        EXPECT_EQ(ran.output, self + tail);
    }
}

TEST(SpawnProcess, EnvironmentHoldsEachAddedVariableOnce) {
    // An inherited name that differs only in letter case is the same variable.
    SetEnvironmentVariableW(L"Vanto_Spawn_Test", L"inherited");
    SpawnOptions options;
    options.program = testing::self_path();
    options.command_line = "\"" + testing::self_path() + "\" --helper environment";
    options.added_environment = {{"ZZ_SPAWN_LAST", "z"}, {"aa_spawn_first", "a"}, {"VANTO_SPAWN_TEST", "added"}};
    const Ran ran = run(options);
    SetEnvironmentVariableW(L"Vanto_Spawn_Test", nullptr);
    ASSERT_EQ(ran.exit_code, 0);

    std::vector<std::string> entries;
    for (std::size_t at = 0, end; (end = ran.output.find('\n', at)) != std::string::npos; at = end + 1) {
        entries.push_back(ran.output.substr(at, end - at));
    }
    for (const char* wanted : {"ZZ_SPAWN_LAST=z", "aa_spawn_first=a", "VANTO_SPAWN_TEST=added"}) {
        EXPECT_EQ(std::count(entries.begin(), entries.end(), wanted), 1) << wanted;
    }
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::string& e) { return _strnicmp(e.c_str(), "VANTO_SPAWN_TEST=", 17) == 0; }),
              1)
        << ran.output;
}

TEST(SpawnProcess, TheInterpreterIsNeverTakenFromTheCurrentFolder) {
    // A repository the person works in may hold a cmd.exe of its own; a bare
    // program name looked up the usual way would find it first.
    testing::TempFolder temp("windows-planted");
    ASSERT_TRUE(CopyFileW(path_from_utf8(testing::self_path()).c_str(), (temp.path() / "cmd.exe").c_str(), TRUE));
    wchar_t before[MAX_PATH + 1];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, before);
    ASSERT_TRUE(length > 0 && length <= MAX_PATH);
    ASSERT_TRUE(SetCurrentDirectoryW(temp.path().c_str()));

    agent::StepOutcome outcome =
        agent::run_shell_command(agent::ShellRequest{"echo the system's own", temp.path(), 120}, nullptr);
    SpawnOptions taskkill;
    taskkill.program = "taskkill.exe";
    taskkill.command_line = "taskkill /?";
    ASSERT_TRUE(CopyFileW((temp.path() / "cmd.exe").c_str(), (temp.path() / "taskkill.exe").c_str(), TRUE));
    const Ran ran = run(taskkill);

    SetCurrentDirectoryW(before);
    EXPECT_EQ(outcome.text, "Exit code: 0\n--- output ---\nthe system's own");
    EXPECT_NE(ran.exit_code, testing::kPlantedExitCode);
    EXPECT_EQ(ran.output.find("planted"), std::string::npos) << ran.output;
}

}  // namespace
}  // namespace vanto_ai::os
