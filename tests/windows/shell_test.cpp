// The command runner on Windows: commands run through cmd.exe.
#include "agent/shell.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os/system_text.h"
#include "support/win_test.h"

namespace vanto_ai::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vanto_ai::testing::helper_command;

std::string repeat(std::string_view unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text.append(unit);
    return text;
}

// A raised flag of true stands for a stop asked for before the command starts.
StopFlag flag(bool raised = false) { return std::make_shared<std::atomic<bool>>(raised); }

// Each test runs its commands in a new temporary folder, with a 120-second timeout unless one is
// given.
class RunShellCommand : public ::testing::Test {
protected:
    ShellRequest request(std::string command, std::uint32_t timeout = 120) const {
        return ShellRequest{std::move(command), temp_.path(), timeout};
    }
    fs::path file(const char* name) const { return temp_.path() / name; }

    vanto_ai::testing::TempFolder temp_{"windows-shell"};
};

TEST_F(RunShellCommand, HeadlineSectionsAndLabels) {
    struct Case {
        std::string command;
        std::string text;
        std::string label;
    };
    // Text is a headline, then "--- output ---" and "--- errors ---" sections or "(no output)";
    // "-5" shows the exit code read as signed; whitespace-only output counts as none; inner CRLF
    // is kept while trailing line ends are dropped; the runner sets VANTO_AI and NO_COLOR to 1;
    // cat reads a NUL input and prints nothing; "cd" prints the temporary folder, which is the
    // working folder.
    const Case cases[] = {
        {"exit /b 0", "Exit code: 0\n(no output)", "Exit code 0"},
        {"exit /b 3", "Exit code: 3\n(no output)", "Exit code 3"},
        {"exit /b -5", "Exit code: -5\n(no output)", "Exit code -5"},  // the 32 bits, signed
        {"echo out& echo err 1>&2", "Exit code: 0\n--- output ---\nout\n--- errors ---\nerr", "Exit code 0"},
        {"echo oops 1>&2& exit /b 2", "Exit code: 2\n--- errors ---\noops", "Exit code 2"},
        {"echo. & echo.", "Exit code: 0\n(no output)", "Exit code 0"},  // white space only is empty
        // &, | and %VAR% reach cmd.exe as written: quoted they are text, bare they are operators.
        {"echo \"a & b | c\" %VANTO_AI% \"%NO_COLOR%\"", "Exit code: 0\n--- output ---\n\"a & b | c\" 1 \"1\"",
         "Exit code 0"},
        {"echo left& echo right", "Exit code: 0\n--- output ---\nleft\r\nright", "Exit code 0"},
        {"echo piped| " + helper_command("cat"), "Exit code: 0\n--- output ---\npiped", "Exit code 0"},
        {helper_command("cat"), "Exit code: 0\n(no output)", "Exit code 0"},  // the input is NUL
        {"cd", "Exit code: 0\n--- output ---\n" + temp_.text(), "Exit code 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        StepOutcome outcome = run_shell_command(request(c.command), flag());
        EXPECT_EQ(outcome.text, c.text);
        EXPECT_EQ(outcome.label, c.label);
        EXPECT_EQ(outcome.error, "");
        EXPECT_TRUE(outcome.started);
        EXPECT_FALSE(outcome.stopped);
    }
}

// The runner sets TERM=dumb, NO_COLOR=1, PAGER=cat, GIT_PAGER=cat, GIT_TERMINAL_PROMPT=0 and
// VANTO_AI=1, while other inherited variables pass through unchanged.
TEST_F(RunShellCommand, TheSixVariablesReachTheCommand) {
    // Names differ from the added ones only in letter case: still replaced.
    SetEnvironmentVariableW(L"Term", L"xterm-256color");
    SetEnvironmentVariableW(L"pager", L"less");
    SetEnvironmentVariableW(L"VANTO_SHELL_TEST_INHERITED", L"kept");
    // A null stop flag is accepted, which means the command can't be stopped by the person.
    StepOutcome outcome = run_shell_command(
        request("echo [%TERM%] [%NO_COLOR%] [%PAGER%] [%GIT_PAGER%] [%GIT_TERMINAL_PROMPT%] [%VANTO_AI%] "
                "[%VANTO_SHELL_TEST_INHERITED%]"),
        nullptr);
    EXPECT_EQ(outcome.text, "Exit code: 0\n--- output ---\n[dumb] [1] [cat] [cat] [0] [1] [kept]");
    // The test variables are removed so later tests don't inherit them.
    SetEnvironmentVariableW(L"Term", nullptr);
    SetEnvironmentVariableW(L"pager", nullptr);
    SetEnvironmentVariableW(L"VANTO_SHELL_TEST_INHERITED", nullptr);
}

TEST_F(RunShellCommand, LongOutputIsClipped) {
    vanto_ai::testing::write_file(file("long.txt"), repeat("a", 20'000) + "\ntail\r\n");
    StepOutcome outcome = run_shell_command(request("type long.txt"), nullptr);
    // 20,000 'a', "\n" and "tail" make 20,005 characters; the trailing CRLF of the file is
    // dropped.
    std::string output = repeat("a", 20'000) + "\ntail";  // 20,005 characters
    // The first and last 6,000 are kept, and the marker counts the middle: 20,005 - 12,000 =
    // 8,005, with the tail starting at 14,005.
    EXPECT_EQ(outcome.text, "Exit code: 0\n--- output ---\n" + output.substr(0, 6'000) +
                                "\n[\u2026 8005 characters cut \u2026]\n" + output.substr(20'005 - 6'000));
}

TEST_F(RunShellCommand, FloodKeepsFourMebibytesAndDoesNotStall) {
    // The helper writes 5 MiB; only 4 MiB (4,194,304) is kept, and 4,194,304 - 12,000 = 4,182,304
    // is cut. The rest must still be read so the run finishes and the errors section arrives.
    StepOutcome outcome = run_shell_command(request(helper_command("flood 5242880") + "& echo done 1>&2"), nullptr);
    EXPECT_EQ(outcome.label, "Exit code 0");
    EXPECT_EQ(outcome.text, "Exit code: 0\n--- output ---\n" + repeat("x", 6'000) +
                                "\n[\u2026 4182304 characters cut \u2026]\n" + repeat("x", 6'000) +
                                "\n--- errors ---\ndone");
}

TEST_F(RunShellCommand, TimeOutEndsTheCommand) {
    auto begin = std::chrono::steady_clock::now();
    // A one-second timeout; the sleep helper writes its process id to timeout.pid so the test can
    // check it ended.
    StepOutcome outcome =
        run_shell_command(request("echo started& " + helper_command("sleep timeout.pid"), 1), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 40s);
    EXPECT_EQ(outcome.text, "Stopped after 1 seconds: it ran past its timeout.\n--- output ---\nstarted");
    EXPECT_EQ(outcome.label, "Timed out after 1 s");
    EXPECT_TRUE(outcome.started);
    // A timeout is not a stop by the person, so stopped stays false while started is true.
    EXPECT_FALSE(outcome.stopped);
    const auto pid = vanto_ai::testing::read_pid(file("timeout.pid"));
    EXPECT_TRUE(vanto_ai::testing::wait_until_gone(pid));
    // Ends the process if it is still running, so a failed check leaves nothing behind.
    vanto_ai::testing::end_process(pid);
}

TEST_F(RunShellCommand, StopEndsTheWholeTree) {
    // A grandchild under a second cmd.exe, and one whose parent has already
    // ended (which a walk of the tree by parent can no longer find).
    auto stop = flag();
    // The flag is raised only after both pid files exist, so both helpers are running when the
    // stop arrives.
    std::thread stopper([&] {
        if (vanto_ai::testing::wait_for_file(file("grandchild.pid")) &&
            vanto_ai::testing::wait_for_file(file("orphan.pid"))) {
            stop->store(true);
        }
    });
    auto begin = std::chrono::steady_clock::now();
    // The orphan helper leaves a process whose parent has ended; the second helper runs under a
    // nested cmd.exe, two levels down.
    StepOutcome outcome = run_shell_command(request("echo before& " + helper_command("orphan orphan.pid") +
                                                    " & cmd /d /c " + helper_command("sleep grandchild.pid")),
                                            stop);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 50s);
    EXPECT_EQ(outcome.text, "Stopped by the person before it finished.\n--- output ---\nbefore");
    EXPECT_EQ(outcome.label, "Stopped");
    EXPECT_TRUE(outcome.started);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.error, "");
    for (const char* name : {"grandchild.pid", "orphan.pid"}) {
        const auto pid = vanto_ai::testing::read_pid(file(name));
        // A zero id means the pid file was never written.
        ASSERT_NE(pid, 0u) << name;
        EXPECT_TRUE(vanto_ai::testing::wait_until_gone(pid)) << name << " still runs";
        vanto_ai::testing::end_process(pid);  // leave nothing behind on failure
    }
}

TEST_F(RunShellCommand, BackgroundChildHoldingThePipesDoesNotHoldTheRun) {
    auto begin = std::chrono::steady_clock::now();
    // The background helper keeps copies of the output pipes open, yet the run must end when
    // cmd.exe exits; 30 seconds bounds that.
    StepOutcome outcome =
        run_shell_command(request(helper_command("orphan bg.pid") + "& echo done& echo warn 1>&2"), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
    EXPECT_EQ(outcome.text, "Exit code: 0\n--- output ---\ndone\n--- errors ---\nwarn");
    // It is the command's own business: a server started in the background keeps running.
    ASSERT_TRUE(vanto_ai::testing::wait_for_file(file("bg.pid")));
    const auto pid = vanto_ai::testing::read_pid(file("bg.pid"));
    // A zero wait only checks that the background process is still alive right now.
    EXPECT_FALSE(vanto_ai::testing::wait_until_gone(pid, 0ms));
    vanto_ai::testing::end_process(pid);
}

TEST_F(RunShellCommand, StopRaisedBeforeTheFirstPoll) {
    // No output is captured before a stop that was already raised.
    StepOutcome outcome = run_shell_command(request(helper_command("sleep early.pid")), flag(true));
    EXPECT_EQ(outcome.text, "Stopped by the person before it finished.\n(no output)");
    EXPECT_TRUE(outcome.stopped);
}

TEST_F(RunShellCommand, StartFailuresAreErrorOutcomes) {
    const std::string invalid = os::windows_error_text(ERROR_INVALID_PARAMETER);
    // What ran would be only the part before the NUL: not the command that was reviewed.
    StepOutcome nul = run_shell_command(request(std::string("echo kept> kept.txt\0& echo lost", 30)), nullptr);
    EXPECT_EQ(nul, StepOutcome::failure("The command couldn't be started: " + invalid));
    // No kept.txt shows that no part of the command ran.
    EXPECT_FALSE(fs::exists(file("kept.txt")));

    // A working folder that doesn't exist fails at start, with the ERROR_DIRECTORY text.
    StepOutcome gone = run_shell_command(ShellRequest{"echo x", temp_.path() / "gone", 120}, nullptr);
    EXPECT_EQ(gone, StepOutcome::failure("The command couldn't be started: " +
                                         os::windows_error_text(ERROR_DIRECTORY)));
}

TEST_F(RunShellCommand, WorkingFolderWithCharactersBeyondAscii) {
    const fs::path folder = temp_.path() / L"caf\u00E9 \U0001F600";
    fs::create_directory(folder);
    // The cwd helper prints its working folder, which must come back as the same UTF-8 text.
    StepOutcome outcome = run_shell_command(ShellRequest{helper_command("cwd"), folder, 120}, nullptr);
    EXPECT_EQ(outcome.text, "Exit code: 0\n--- output ---\n" + temp_.text() + "\\caf\u00E9 \U0001F600");
}

TEST_F(RunShellCommand, OnlyTheChildsOwnHandlesAreInherited) {
    // An inheritable handle of this process, as a library might leave one: a
    // command that got it could signal it.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // An inheritable manual-reset event that starts unsignaled.
    HANDLE event = CreateEventW(&inherit, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    char value[32];
    // The handle value is passed in hex so the helper can try to signal it.
    std::snprintf(value, sizeof value, "%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(event)));
    StepOutcome outcome = run_shell_command(request(helper_command(std::string("set-event ") + value)), nullptr);
    EXPECT_EQ(outcome.text, "Exit code: 0\n(no output)");
    // With a zero wait, WAIT_TIMEOUT means the event is still unsignaled, so the child did not get
    // the handle.
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(event);
}

}  // namespace
}  // namespace vanto_ai::agent
