/*
 * Exercises the process layer by starting real commands. The Process fixture gives each test a
 * fresh folder under /tmp and runs `sh -c` scripts in it, either through run() or spawn_process.
 * Scripts report pids and readiness through files that read_pid and wait_for_file pick up.
 * TearDown fails the test if any zombie child remains, so every test must reap each child it
 * starts through wait() or waitpid, even after killing it. The cases cover start errors,
 * environment order, the new session and reset signals, exit codes folded as 128 plus the signal,
 * killing whole trees, waiting without reaping, link-free folder opening, descriptor closing and
 * the read_pipe cap.
 */
#include "platform/os/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shell.h"
#include "support/child_processes.h"

namespace vanto_ai::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture shared by the TEST_F cases below; folder_ lives from SetUp to TearDown and is the
// working folder of every command built by shell().
class Process : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the six X's in place, so the pattern must be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/vanto-process-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // canonical resolves any link in the temporary path, so paths built from folder_ contain
        // no link; the open_real_folder cases depend on that.
        folder_ = fs::canonical(pattern);
    }
    void TearDown() override {
        // Checked before the folder goes; a failure here means some test started a child and never
        // waited on it.
        EXPECT_TRUE(testing::zombie_children().empty()) << "zombie children left";
        fs::remove_all(folder_);
    }

    // Runs the command to its end with its output on a pipe.
    std::pair<int, std::string> run(SpawnOptions options) {
        // Returns {-1, ""} if the command can't start; otherwise the exit code from wait() and
        // everything the command wrote to standard output.
        auto pipe = make_pipe();
        EXPECT_TRUE(pipe.ok());
        options.stdout_fd = pipe->write_end.get();
        auto child = spawn_process(options);
        // The parent drops its copy of the write end right after the start, leaving the child as
        // the only writer; without this, read_pipe would never see end of input and would block
        // forever.
        pipe->write_end.reset();
        EXPECT_TRUE(child.ok()) << child.error();
        if (!child.ok()) return {-1, ""};
        // Reading comes before waiting: a command that fills the pipe would otherwise block on its
        // write while this side blocks in wait.
        std::string output = agent::read_pipe(std::move(pipe->read_end));
        return {child->wait().value(), output};
    }
    // Runs the text through /bin/sh -c in the fixture folder; the first argument "sh" is the name
    // the program sees as its own.
    SpawnOptions shell(std::string command) const {
        SpawnOptions options;
        options.program = "/bin/sh";
        options.arguments = {"sh", "-c", std::move(command)};
        options.working_folder = folder_;
        return options;
    }
    // Reads a pid that a script wrote into a file of folder_; gives -1 when the file can't be
    // opened.
    pid_t read_pid(const std::string& name) const {
        std::ifstream file(folder_ / name);
        pid_t pid = -1;
        file >> pid;
        return pid;
    }
    // Polls every 10 ms, up to 1000 times, so about ten seconds pass before it gives up with
    // false.
    bool wait_for_file(const std::string& name) const {
        for (int i = 0; i < 1000; ++i) {
            if (fs::exists(folder_ / name)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    fs::path folder_;
};

// The error text is the system's message for the failing step: first a program path that doesn't
// exist, then a working folder that is a regular file.
TEST_F(Process, StartFailuresCarryTheSystemText) {
    SpawnOptions missing_program = shell("true");
    missing_program.program = "/nonexistent/program";
    auto started = spawn_process(missing_program);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "No such file or directory");

    std::ofstream(folder_ / "file") << "x";
    SpawnOptions file_as_folder = shell("true");
    file_as_folder.working_folder = folder_ / "file";
    started = spawn_process(file_as_folder);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "Not a directory");
}

// TERM is set in this process first so the child would inherit TERM=xterm. The added value must
// replace it rather than appear twice, and the added variables must be the last three lines, in
// the order given.
TEST_F(Process, AddedVariablesComeLastInOrderReplacingInheritedOnes) {
    ::setenv("TERM", "xterm", 1);
    SpawnOptions options;
    options.program = "/usr/bin/env";
    options.arguments = {"env"};
    options.working_folder = folder_;
    options.added_environment = {{"TERM", "dumb"}, {"NO_COLOR", "1"}, {"VANTO_AI", "1"}};
    auto [code, output] = run(options);
    EXPECT_EQ(code, 0);
    std::vector<std::string> lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"TERM=dumb", "NO_COLOR=1", "VANTO_AI=1"}));
    // Exactly one TERM line: the inherited one was dropped, not just shadowed by a later one.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("TERM="); }), 1);
}

// The parent ignores SIGPIPE and blocks SIGTERM around the start. The script prints its session
// id, group id, and its blocked and ignored masks from /proc, then runs cat on the standard input
// it was given, then prints its pid. Both settings are put back right after the run, before any
// check can stop the test.
TEST_F(Process, NewSessionStandardInputAndDefaultSignals) {
    // Ignored and blocked signals of this program must not reach the command.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGPIPE, &ignore, &previous);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    auto [code, output] = run(shell(
        "ps -o sid= -o pgid= -p $$ | tr -s ' '; "
        "grep -E '^(SigIgn|SigBlk)' /proc/$$/status | cut -f2 | tr '\\n' ' '; "
        "cat; echo \"pid $$\""));
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);

    EXPECT_EQ(code, 0);
    std::istringstream stream(output);
    pid_t sid = 0, pgid = 0;
    std::string blocked, ignored, word;
    pid_t pid = 0;
    // The kernel lists SigBlk before SigIgn in /proc status, which is why blocked is read first.
    stream >> sid >> pgid >> blocked >> ignored >> word >> pid;
    EXPECT_EQ(word, "pid") << output;  // cat read an empty input
    // Session id and group id equal the shell's own pid only if it was made leader of a new
    // session, and so of a new group.
    EXPECT_EQ(sid, pid);
    EXPECT_EQ(pgid, pid);
    // Masks are hex with bit n-1 standing for signal n; for SIGTERM, 15, that is bit 14, 0x4000.
    auto has_signal = [](const std::string& hex_mask, int signal) {
        return (std::stoull(hex_mask, nullptr, 16) >> (signal - 1)) & 1;
    };
    EXPECT_FALSE(has_signal(blocked, SIGTERM)) << output;
    EXPECT_FALSE(has_signal(ignored, SIGPIPE)) << output;
}

TEST_F(Process, ExitCodesAndTheNonBlockingEndTest) {
    // A normal exit gives its code as is, 0 to 255; a death by signal gives 128 plus the signal,
    // so SIGKILL, 9, gives 137.
    EXPECT_EQ(run(shell("exit 7")).first, 7);
    EXPECT_EQ(run(shell("kill -KILL $$")).first, 128 + SIGKILL);
    EXPECT_EQ(run(shell("exit 255")).first, 255);

    auto child = spawn_process(shell("sleep 100"));
    ASSERT_TRUE(child.ok());
    // try_wait doesn't block: ok with an empty optional means the command still runs.
    auto running = child->try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running.value().has_value());
    ASSERT_TRUE(child->kill().ok());
    EXPECT_EQ(child->wait().value(), 128 + SIGKILL);
    EXPECT_TRUE(child->reaped());
    EXPECT_EQ(*child->try_wait().value(), 128 + SIGKILL);  // remembered, not asked again
    EXPECT_TRUE(child->kill().ok());                        // and never signalled again

    ChildProcess stranger(getpid());  // not a child: the query fails
    auto query = stranger.try_wait();
    ASSERT_FALSE(query.ok());
    EXPECT_EQ(query.error(), "No child processes");
}

TEST_F(Process, KillProcessTreeReachesEveryDescendant) {
    // A child in the group, a grandchild that left it for a session of its own,
    // and that one's own child; and an orphan whose parent ended at once (a
    // double fork), which only a child that adopts orphans still holds.
    auto child = spawn_process(shell(
        "sleep 100 & echo $! > group.pid; "
        "setsid sh -c 'sleep 100 & echo $! > deep.pid; echo $$ > session.pid; wait' & "
        "(setsid sh -c 'echo $$ > orphan.pid; exec sleep 100' &); "
        "while [ ! -s session.pid ] || [ ! -s deep.pid ] || [ ! -s orphan.pid ]; do sleep 0.01; done; "
        "touch ready; wait"));
    // The script touches ready only after all three pid files are non-empty, so once wait_for_file
    // sees it, every read_pid below gets a written pid.
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(wait_for_file("ready"));
    std::vector<pid_t> pids = {read_pid("group.pid"), read_pid("session.pid"), read_pid("deep.pid"),
                               read_pid("orphan.pid")};
    // All four must be found, including the two in sessions of their own and the orphan, none of
    // which stays in the child's process group.
    std::vector<pid_t> descendants = find_descendants(child->id());
    for (pid_t pid : pids) {
        EXPECT_NE(std::find(descendants.begin(), descendants.end(), pid), descendants.end()) << pid;
    }

    kill_process_tree(child->id());
    // Only the direct child can be reaped here; the others aren't this process's children, so the
    // loop below just polls until they are gone.
    EXPECT_EQ(child->wait().value(), 128 + SIGKILL);
    for (pid_t pid : pids) {
        EXPECT_TRUE(testing::wait_until_gone(pid)) << pid << " still runs";
        if (testing::process_running(pid)) ::kill(pid, SIGKILL);  // leave nothing behind on failure
    }
}

// The child ends at once but isn't waited on, so it stays a zombie and its pid can't be reused
// while the tree kill runs against it.
TEST_F(Process, KillProcessTreeIgnoresFailures) {
    auto child = spawn_process(shell("exit 0"));
    ASSERT_TRUE(child.ok());
    while (::kill(child->id(), 0) == 0 && testing::process_running(child->id())) std::this_thread::sleep_for(5ms);
    kill_process_tree(child->id());  // already ended: nothing to do, nothing fails
    // The kill left the recorded status alone: the exit code is still 0.
    EXPECT_EQ(child->wait().value(), 0);
}

TEST_F(Process, AwaitEndWakesAtTheEndWithoutCollectingIt) {
    // pidfd_open on this process's own pid only probes whether the kernel offers pidfds; the
    // descriptor is closed at once.
    int probe = static_cast<int>(::syscall(SYS_pidfd_open, getpid(), 0));
    if (probe < 0) GTEST_SKIP() << "this system has no pidfd: await_end sleeps its whole limit";
    ::close(probe);

    auto ending = spawn_process(shell("sleep 0.2; exit 3"));
    ASSERT_TRUE(ending.ok());
    auto begin = std::chrono::steady_clock::now();
    // The command ends after about 0.2 s, so await_end should return then, long before its 60 s
    // limit.
    ending->await_end(60s);
    // Far below the limit: only a missed wake-up sleeps the whole minute.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
    // await_end only waits for the end and doesn't reap, so try_wait still collects exit code 3
    // afterwards.
    EXPECT_FALSE(ending->reaped());
    EXPECT_EQ(ending->try_wait().value(), std::optional<int>(3));

    // exec replaces the shell with sleep, so the kill below hits the sleeping process itself and
    // nothing outlives the test.
    auto running = spawn_process(shell("exec sleep 100"));
    ASSERT_TRUE(running.ok());
    running->await_end(20ms);  // the limit ends the wait
    EXPECT_EQ(running->try_wait().value(), std::nullopt);
    ASSERT_TRUE(running->kill().ok());
    EXPECT_EQ(running->wait().value(), 128 + SIGKILL);
}

// Only a full path whose every step is a real folder opens. Links, . and .. steps, relative paths,
// files and missing names each fail with their system text. An opened descriptor must be the same
// folder as real/sub and must close on exec.
TEST_F(Process, OpenRealFolderRefusesEveryLinkOnTheWay) {
    fs::create_directories(folder_ / "real" / "sub");
    fs::create_directory_symlink(folder_ / "real", folder_ / "link");
    std::ofstream(folder_ / "file") << "x";
    const std::string real = (folder_ / "real").string();
    struct Case {
        std::string path;
        std::string error;  // empty: opens the folder at `real` + "/sub"
    };
    const Case cases[] = {
        {real + "/sub", ""},
        {real + "//sub/", ""},                                      // empty names are no step
        {(folder_ / "link" / "sub").string(), "Not a directory"},  // a link on the way
        {(folder_ / "link").string(), "Not a directory"},          // the last name a link
        {real + "/sub/../sub", "Invalid argument"},
        {real + "/./sub", "Invalid argument"},
        {"real/sub", "Invalid argument"},  // not a full path
        {(folder_ / "file").string(), "Not a directory"},
        {real + "/missing", "No such file or directory"},
    };
    struct stat expected {};
    // The expected folder's identity is taken with stat, which itself follows links.
    ASSERT_EQ(::stat((real + "/sub").c_str(), &expected), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto opened = open_real_folder(c.path);
        if (!c.error.empty()) {
            ASSERT_FALSE(opened.ok());
            EXPECT_EQ(opened.error(), c.error);
            continue;
        }
        ASSERT_TRUE(opened.ok()) << opened.error();
        struct stat got {};
        ASSERT_EQ(::fstat(opened->get(), &got), 0);
        // Device and inode together identify the folder, whatever path reached it.
        EXPECT_EQ(got.st_ino, expected.st_ino);
        EXPECT_EQ(got.st_dev, expected.st_dev);
        EXPECT_TRUE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC);
    }
}

// Both ways of closing, each in a child of its own (the test's descriptors stay).
TEST_F(Process, CloseDescriptorsFromLeavesOnlyTheStandardStreams) {
    // Closing in a forked child keeps this process's own descriptors open for the rest of the run;
    // each pass checks one of the two ways of closing.
    for (bool use_close_range : {true, false}) {
        SCOPED_TRACE(use_close_range ? "close_range" : "the fallbacks");
        int low = ::open("/dev/null", O_RDONLY);
        // A copy at 700 or above checks that closing reaches high numbers, not only those just
        // above the standard streams.
        int high = ::fcntl(low, F_DUPFD, 700);
        ASSERT_GE(low, 3);
        ASSERT_GE(high, 700);
        pid_t pid = ::fork();
        if (pid == 0) {
            // Everything from 3 up is closed; the child then reports through its exit code, 0 when
            // descriptors 0 to 2 stay open and both test descriptors are gone.
            close_descriptors_from(3, use_close_range);
            // fcntl with F_GETFD fails on a closed descriptor, so a negative result means closed.
            bool standard_open = ::fcntl(0, F_GETFD) >= 0 && ::fcntl(1, F_GETFD) >= 0 && ::fcntl(2, F_GETFD) >= 0;
            bool others_closed = ::fcntl(low, F_GETFD) < 0 && ::fcntl(high, F_GETFD) < 0;
            ::_exit(standard_open && others_closed ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        // waitpid reaps the forked child, which the zombie check in TearDown requires.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(exit_code_of_wait_status(status), 0);
        ::close(low);
        ::close(high);
    }
}

// The writer sends five blocks of 1,000,000 bytes, each starting with its index '0' to '4'.
// read_pipe keeps 4 MiB, 4,194,304 bytes, and must drain the other 805,696 without storing them.
TEST(ReadPipe, KeepsTheFirstFourMebibytesAndDrainsTheRest) {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe.ok());
    // Both ends are above 2, so neither takes the place of a standard stream.
    EXPECT_GT(pipe->read_end.get(), 2);
    EXPECT_GT(pipe->write_end.get(), 2);
    // Close-on-exec, so that no other command started meanwhile inherits an end.
    EXPECT_TRUE(::fcntl(pipe->read_end.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(pipe->write_end.get(), F_GETFD) & FD_CLOEXEC);
    // The thread owns the write end, which closes once the thread's function is done and gives the
    // reader end of input.
    std::thread writer([fd = std::move(pipe->write_end)] {
        std::string block(1'000'000, 'a');
        for (int i = 0; i < 5; ++i) {
            block[0] = static_cast<char>('0' + i);
            for (std::size_t done = 0; done < block.size();) {
                ssize_t n = ::write(fd.get(), block.data() + done, block.size() - done);
                // A failed write ends the writer early rather than looping.
                if (n <= 0) return;
                done += static_cast<std::size_t>(n);
            }
        }
    });
    std::string kept = agent::read_pipe(std::move(pipe->read_end));
    writer.join();  // the writer finished: nothing stalled on a full pipe
    ASSERT_EQ(kept.size(), 4'194'304u);
    EXPECT_EQ(kept[0], '0');
    // Byte 4,000,000 is the first byte of the fifth block and still inside the kept 4,194,304, so
    // its mark '4' shows the blocks arrived in order and whole.
    EXPECT_EQ(kept[4'000'000], '4');
}

}  // namespace
}  // namespace vanto_ai::os
