// label: tsan
#include "agent/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_processes.h"

namespace vanto_ai::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A temporary folder, removed afterwards.
class TempFolder {
public:
    // Makes a unique folder under /tmp and keeps its canonical form, so expected texts built from
    // path() match paths the code resolves even when /tmp is reached through a link. If mkdtemp
    // fails, path_ stays empty.
    TempFolder() {
        char pattern[] = "/tmp/vanto-shell-XXXXXX";
        if (mkdtemp(pattern)) path_ = fs::canonical(pattern);
    }
    // The error_code overload of remove_all reports a failed delete in ec instead of throwing, so
    // the destructor cannot throw.
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string repeat(std::string_view unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text.append(unit);
    return text;
}

// ---- parse_shell_request ----

class ParseShellRequest : public ::testing::Test {
protected:
    // Lays out what the cases need: home with a subfolder x, a project with sub, a sibling
    // project2 whose name starts with the project's text, an outside folder, a plain file named
    // like a folder, and two links inside the project, escape leading outside and inner leading to
    // sub.
    void SetUp() override {
        const fs::path& root = temp_.path();
        home_ = root / "home";
        project_ = root / "project";
        fs::create_directories(home_ / "x");
        fs::create_directories(project_ / "sub");
        fs::create_directories(root / "project2");
        fs::create_directories(root / "outside");
        std::ofstream(project_ / "file.txt") << "not a folder";
        fs::create_directory_symlink(root / "outside", project_ / "escape");
        fs::create_directory_symlink(project_ / "sub", project_ / "inner");
    }

    TempFolder temp_;
    fs::path home_, project_;
};

// Expected refusal for a folder outside the project. The path appears as written and joined, not
// as its link target, e.g. project/escape rather than the outside folder.
std::string outside_text(const std::string& path, const std::string& project) {
    return path + " is outside the project folder (" + project +
           "). Vanto AI can only work inside the project folder here.";
}

// Expected text for a folder that is relative with nothing to resolve it against. The cwd is the
// trimmed text as given, and it is empty when no cwd was passed at all.
std::string not_full_text(const std::string& cwd) {
    return "The folder \u201C" + cwd +
           "\u201D isn't a full path. Give one that starts with / (or a drive letter on Windows) or ~.";
}

// The table pins the order of the checks: a missing or blank command fails before any folder is
// looked at, and a folder that doesn't exist is reported before the outside check ("missing before
// outside").
TEST_F(ParseShellRequest, ChecksInOrderWithTheirTexts) {
    const std::string home = home_.string(), project = project_.string(), root = temp_.path().string();
    struct Case {
        const char* name;
        json arguments;
        bool with_project;
        std::string cwd_or_error;  // the resolved folder, or the failure text
        bool fails;
    };
    // Trimming happens before resolution (" ~/x ", " sub "), and a cwd that isn't a string counts
    // as absent. Containment is by path components, not text: project2 shares the project's prefix
    // and is still refused. The NUL case is seven bytes and comes back whole in the text. Dot-dot
    // forms are reported as written, e.g. project/sub/.. is accepted in that form.
    const Case cases[] = {
        {"no command", json::object(), false, "No command was given.", true},
        {"command not a string", {{"command", 5}}, false, "No command was given.", true},
        {"command only white space", {{"command", " \t\n\u3000"}}, false, "No command was given.", true},
        {"arguments not an object", json::array({"ls"}), false, "No command was given.", true},
        {"command before folder", {{"cwd", "relative"}}, false, "No command was given.", true},
        {"no cwd, no project: home", {{"command", "ls"}}, false, home, false},
        {"no cwd, project: project", {{"command", "ls"}}, true, project, false},
        {"cwd not a string counts as none", {{"command", "ls"}, {"cwd", 7}}, true, project, false},
        {"tilde: home", {{"command", "ls"}, {"cwd", "~"}}, false, home, false},
        {"tilde slash: joined onto home", {{"command", "ls"}, {"cwd", " ~/x "}}, false, home + "/x", false},
        {"tilde outside the project", {{"command", "ls"}, {"cwd", "~"}}, true, outside_text(home, project), true},
        {"relative with project", {{"command", "ls"}, {"cwd", " sub "}}, true, project + "/sub", false},
        {"relative without project", {{"command", "ls"}, {"cwd", " sub "}}, false, not_full_text("sub"), true},
        {"tilde backslash is no separator here", {{"command", "ls"}, {"cwd", "~\\x"}}, false, not_full_text("~\\x"), true},
        {"missing folder", {{"command", "ls"}, {"cwd", root + "/missing"}}, false,
         "There is no folder at " + root + "/missing.", true},
        {"missing before outside", {{"command", "ls"}, {"cwd", root + "/missing"}}, true,
         "There is no folder at " + root + "/missing.", true},
        {"a NUL names no folder", {{"command", "ls"}, {"cwd", std::string("sub\0/..", 7)}}, true,
         "There is no folder at " + project + "/" + std::string("sub\0/..", 7) + ".", true},
        {"a file, not a folder", {{"command", "ls"}, {"cwd", "file.txt"}}, true,
         "There is no folder at " + project + "/file.txt.", true},
        {"link inside pointing outside", {{"command", "ls"}, {"cwd", "escape"}}, true,
         outside_text(project + "/escape", project), true},
        {"link inside pointing inside", {{"command", "ls"}, {"cwd", "inner"}}, true, project + "/inner", false},
        {"dot-dot escaping the project", {{"command", "ls"}, {"cwd", "../project2"}}, true,
         outside_text(project + "/../project2", project), true},
        {"sibling sharing a text prefix", {{"command", "ls"}, {"cwd", root + "/project2"}}, true,
         outside_text(root + "/project2", project), true},
        {"the project folder itself", {{"command", "ls"}, {"cwd", project}}, true, project, false},
        {"back to the project through dot-dot", {{"command", "ls"}, {"cwd", "sub/.."}}, true, project + "/sub/..",
         false},
    };
    // SCOPED_TRACE attaches the case name to every failure inside the loop, since all cases share
    // one test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<fs::path> project_folder;
        // Without a project, a missing cwd resolves to home and any relative cwd fails; with one,
        // both resolve against the project.
        if (c.with_project) project_folder = project_;
        auto request = parse_shell_request(c.arguments, home_, project_folder);
        if (c.fails) {
            ASSERT_FALSE(request.ok()) << request->cwd;
            EXPECT_EQ(request.error(), c.cwd_or_error);
        } else {
            ASSERT_TRUE(request.ok()) << request.error();
            EXPECT_EQ(request->cwd.string(), c.cwd_or_error);  // as resolved, not canonical
            EXPECT_EQ(request->command, "ls");
        }
    }
}

// A home that isn't absolute fails even when no cwd is given; the text then carries an empty
// folder, and with "~/x" it carries that text.
TEST_F(ParseShellRequest, HomeThatIsNotAFullPath) {
    auto request = parse_shell_request({{"command", "ls"}}, "relative/home", std::nullopt);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error(), not_full_text(""));
    request = parse_shell_request({{"command", "ls"}, {"cwd", "~/x"}}, "relative/home", std::nullopt);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error(), not_full_text("~/x"));
}

// A project folder that doesn't exist contains nothing: even the existing home is refused, and the
// refusal names the missing project path.
TEST_F(ParseShellRequest, MissingProjectFolderLeavesEverythingOutside) {
    fs::path gone = temp_.path() / "gone";
    auto request = parse_shell_request({{"command", "ls"}, {"cwd", home_.string()}}, home_, gone);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error(), outside_text(home_.string(), gone.string()));
}

// Only white space at the two ends goes; inner double spaces, quotes and the pipe reach the
// command unchanged.
TEST_F(ParseShellRequest, CommandIsTrimmedAndKeptVerbatim) {
    auto request = parse_shell_request({{"command", "\n  echo \"a  b\" | tr a b \t"}}, home_, std::nullopt);
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->command, "echo \"a  b\" | tr a b");
}

// Missing values, strings and booleans fall back to 120. Numbers are cut toward zero and held
// within 1..600: 2.9 gives 2, 0.5 and -5 give 1, 601 gives 600. Values beyond the 64-bit range and
// the infinities go to the nearer end, and NaN reads as 1.
TEST_F(ParseShellRequest, TimeoutReadings) {
    const std::pair<json, std::uint32_t> cases[] = {
        {json(), 120},                      // missing
        {json("30"), 120},                  // a string is not a number
        {json(true), 120},
        {json(0), 1},
        {json(1), 1},
        {json(-5), 1},
        {json(0.5), 1},
        {json(-0.5), 1},
        {json(2.5), 2},
        {json(2.9), 2},
        {json(600), 600},
        {json(601), 600},
        {json(5000), 600},
        {json(1e30), 600},                  // beyond the 64-bit range
        {json(18446744073709551615ULL), 600},
        {json(-9223372036854775807LL - 1), 1},
        {json(-std::numeric_limits<double>::infinity()), 1},
        {json(std::numeric_limits<double>::infinity()), 600},
        {json(std::numeric_limits<double>::quiet_NaN()), 1},
    };
    for (const auto& [value, seconds] : cases) {
        json arguments = {{"command", "ls"}};
        // A null entry stands for the key being left out, so the default is tested by absence
        // rather than by an explicit null.
        if (!value.is_null()) arguments["timeout_seconds"] = value;
        auto request = parse_shell_request(arguments, home_, std::nullopt);
        ASSERT_TRUE(request.ok()) << value.dump();
        EXPECT_EQ(request->timeout, seconds) << value.dump();
    }
}

// The Windows rules with a stand-in file system: canonical form resolves "."
// and ".." in the text.
class FakeWindowsRules : public os::WindowsPathRules {
public:
    // folders_ holds the normalised texts of the folders that exist; any other path is treated as
    // missing.
    explicit FakeWindowsRules(std::set<std::string> folders) : folders_(std::move(folders)) {}

    // Canonical form is only the normalised text, with no links to follow. A path not in the set
    // fails with a message worded like the system's.
    Result<std::string> canonical(std::string_view path) const override {
        std::string text = normalise(path);
        if (folders_.count(text) == 0) return make_error("The system cannot find the path specified.");
        return text;
    }
    // Uses the same normalisation as canonical, so a path through ".." is found under the folder
    // it leads to.
    bool is_folder(std::string_view path) const override { return folders_.count(normalise(path)) > 0; }

private:
    // Keeps whatever prefix_of returns as the drive or root, splits the rest on is_separator, and
    // rebuilds with backslashes. For example, the parts proj, .., other after the prefix reduce to
    // other.
    std::string normalise(std::string_view path) const {
        std::string prefix(prefix_of(path));
        std::vector<std::string> parts;
        std::string part;
        for (char c : path.substr(prefix.size())) {
            if (is_separator(c)) {
                push(parts, part);
                part.clear();
            } else {
                part.push_back(c);
            }
        }
        push(parts, part);
        std::string text = prefix;
        for (const auto& p : parts) text += "\\" + p;
        return text;
    }
    static void push(std::vector<std::string>& parts, const std::string& part) {
        // Empty parts come from doubled or trailing separators. A ".." with nothing before it is
        // dropped, so a path never climbs above its prefix.
        if (part.empty() || part == ".") return;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            return;
        }
        parts.push_back(part);
    }
    std::set<std::string> folders_;
};

TEST(ParseShellRequestWindows, WindowsPathRules) {
    // Every folder any case resolves to must be listed here, since nothing else counts as
    // existing.
    FakeWindowsRules rules({R"(C:\Users\me)", R"(C:\Users\me\src)", R"(C:\proj)", R"(C:\proj\build)", R"(C:\proj2)",
                            R"(C:\other)", R"(C:\p)", R"(C:\p\build)"});
    const std::string home = R"(C:\Users\me)";
    struct Case {
        const char* cwd;
        const char* project;  // or null
        std::string cwd_or_error;
        bool fails;
    };
    // "~" joins onto home with either separator, and an empty cwd counts as none. "/work" has no
    // drive, so it isn't full. A rooted "\proj\build" takes the project's drive, and
    // "C:\proj\..\other" is refused in its written form.
    const Case cases[] = {
        {"~", nullptr, home, false},
        {R"(~\src)", nullptr, R"(C:\Users\me\src)", false},
        {"~/src", nullptr, R"(C:\Users\me\src)", false},
        {"", nullptr, home, false},
        {"", R"(C:\p)", R"(C:\p)", false},
        {"build", R"(C:\p)", R"(C:\p\build)", false},
        {"build", nullptr, not_full_text("build"), true},
        {"/work", nullptr, not_full_text("/work"), true},
        {R"(C:\proj2)", R"(C:\proj)", outside_text(R"(C:\proj2)", R"(C:\proj)"), true},
        {R"(C:\proj\..\other)", R"(C:\proj)", outside_text(R"(C:\proj\..\other)", R"(C:\proj)"), true},
        {R"(C:\proj)", R"(C:\proj)", R"(C:\proj)", false},
        {R"(\proj\build)", R"(C:\proj)", R"(C:\proj\build)", false},  // rooted: keeps the project's drive
        {R"(C:\missing)", nullptr, R"(There is no folder at C:\missing.)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cwd);
        std::optional<fs::path> project;
        if (c.project) project = fs::path(c.project);
        // Passing rules makes parse_shell_request use these Windows rules in place of the host's
        // own path handling.
        auto request = parse_shell_request({{"command", "dir"}, {"cwd", c.cwd}}, home, project, rules);
        if (c.fails) {
            ASSERT_FALSE(request.ok()) << request->cwd;
            EXPECT_EQ(request.error(), c.cwd_or_error);
        } else {
            ASSERT_TRUE(request.ok()) << request.error();
            EXPECT_EQ(request->cwd.string(), c.cwd_or_error);
        }
    }
}

// ---- text helpers ----

TEST(ClipOutput, ShortensAroundTheMiddleCountingCharacters) {
    // Text of up to 12,200 characters, and the empty string, comes back unchanged.
    EXPECT_EQ(clip_output(""), "");
    std::string whole = repeat("a", 12'200);
    EXPECT_EQ(clip_output(whole), whole);

    // At 12,201 characters, the first 6,000 and last 6,000 stay and the 201 between become one
    // marker line giving their count.
    std::string text = repeat("h", 6'000) + repeat("m", 201) + repeat("t", 6'000);
    EXPECT_EQ(clip_output(text), repeat("h", 6'000) + "\n[\u2026 201 characters cut \u2026]\n" + repeat("t", 6'000));

    // Characters, not bytes: 12,200 two-byte characters stay whole, and a cut
    // never splits one.
    std::string wide = repeat("\u00e9", 12'200);
    EXPECT_EQ(clip_output(wide), wide);
    // 20,000 characters in three runs of two, four and three bytes. The cut falls exactly on the
    // 8,000 four-byte emoji and counts them as 8,000, not 32,000.
    std::string mixed = repeat("\u00e9", 6'000) + repeat("\U0001F600", 8'000) + repeat("\u4e2d", 6'000);
    EXPECT_EQ(clip_output(mixed),
              repeat("\u00e9", 6'000) + "\n[\u2026 8000 characters cut \u2026]\n" + repeat("\u4e2d", 6'000));
}

// A sequence cut short by the end or by a new lead byte becomes one replacement. Bytes that can
// never belong to a valid sequence (overlong leads, surrogate encodings, values above U+10FFFF,
// stray continuations) each become their own replacement. A NUL is kept as an ordinary character.
TEST(DecodeUtf8Lossy, EachInvalidSequenceBecomesOneReplacement) {
    const std::string R = "\uFFFD";
    const std::pair<std::string, std::string> cases[] = {
        {"plain ascii", "plain ascii"},
        {"\u00e9\u4e2d\U0001F600", "\u00e9\u4e2d\U0001F600"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\xE2\x82", R},                        // truncated at the end
        {"\xE2\x82" "A", R + "A"},              // truncated before a new character
        {"\xF0\x9F\x98" "A", R + "A"},
        {"\xC0\xAF", R + R},                    // overlong
        {"\xED\xA0\x80", R + R + R},            // a surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},    // beyond U+10FFFF
        {"\x80\x80", R + R},                    // stray continuation bytes
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(decode_utf8_lossy(bytes), text);
}

// Ideographic space, no-break space and line separator all count as white space.
// trim_white_space_end leaves the start alone, leading newline included. A zero-width space is
// kept.
TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtTheEnds) {
    EXPECT_EQ(trim_white_space(" \t\u3000x y\u00a0 \n\u2028"), "x y");
    EXPECT_EQ(trim_white_space_end("\n x \r\n\t "), "\n x");
    EXPECT_EQ(trim_white_space(" \n "), "");
    EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // zero-width space is no white space
}

// ---- run_shell_command ----

class RunShellCommand : public ::testing::Test {
protected:
    // Each run must reap all its children; testing::zombie_children lists any this process has
    // left unreaped.
    void TearDown() override { EXPECT_TRUE(testing::zombie_children().empty()) << "zombie children left"; }

    // Every request runs in the test's own temporary folder, with 120 seconds as the default
    // timeout.
    ShellRequest request(std::string command, std::uint32_t timeout = 120) const {
        return ShellRequest{std::move(command), temp_.path(), timeout};
    }
    // Returns -1 when the file is missing or holds no number, so the ASSERT_GT checks that follow
    // catch a command that never wrote it.
    pid_t read_pid(const std::string& name) const {
        std::ifstream file(temp_.path() / name);
        pid_t pid = -1;
        file >> pid;
        return pid;
    }
    // Waits (generously) for a file the command writes when it is ready.
    bool wait_for_file(const std::string& name) const {
        // 1000 polls 10 ms apart, about ten seconds, before giving up.
        for (int i = 0; i < 1000; ++i) {
            if (fs::exists(temp_.path() / name)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    TempFolder temp_;
};

// The headline is "Exit code: N". Output and error sections appear only if they are non-empty once
// trailing white space is trimmed. A signal death reports 128 plus the signal number: 9 gives 137
// and 15 gives 143. Invalid bytes become U+FFFD, and standard input is empty, so read gets end of
// file.
TEST_F(RunShellCommand, HeadlineSectionsAndLabels) {
    struct Case {
        const char* command;
        std::string text;
        std::string label;
    };
    const Case cases[] = {
        {"true", "Exit code: 0\n(no output)", "Exit code 0"},
        {"exit 3", "Exit code: 3\n(no output)", "Exit code 3"},
        {"printf ' \\n\\t \\n'", "Exit code: 0\n(no output)", "Exit code 0"},  // white space only is empty
        {"kill -9 $$", "Exit code: 137\n(no output)", "Exit code 137"},       // 128 + the signal
        {"kill -TERM $$", "Exit code: 143\n(no output)", "Exit code 143"},
        {"printf 'out\\n\\n  '; printf 'err \\n' >&2", "Exit code: 0\n--- output ---\nout\n--- errors ---\nerr",
         "Exit code 0"},
        {"echo oops >&2; exit 2", "Exit code: 2\n--- errors ---\noops", "Exit code 2"},
        {"printf 'a\\377b\\303'", "Exit code: 0\n--- output ---\na\uFFFDb\uFFFD", "Exit code 0"},
        {"echo \"quoted word\" 'single'", "Exit code: 0\n--- output ---\nquoted word single", "Exit code 0"},
        {"read line; echo \"got:$line\"", "Exit code: 0\n--- output ---\ngot:", "Exit code 0"},  // input is empty
        {"pwd", "Exit code: 0\n--- output ---\n" + temp_.path().string(), "Exit code 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // A stop flag that is never raised; other tests show nullptr is accepted too.
        StepOutcome outcome = run_shell_command(request(c.command), std::make_shared<std::atomic<bool>>(false));
        EXPECT_EQ(outcome.text, c.text);
        EXPECT_EQ(outcome.label, c.label);
        EXPECT_EQ(outcome.error, "");
        EXPECT_TRUE(outcome.started);
        EXPECT_FALSE(outcome.stopped);
    }
}

// TERM and PAGER are set beforehand to show that the run overrides them: dumb, NO_COLOR 1, cat for
// both pagers, no git prompt, VANTO_AI 1. A variable the run doesn't name is still inherited
// unchanged.
TEST_F(RunShellCommand, TheSixVariablesReachTheCommand) {
    ::setenv("TERM", "xterm-256color", 1);
    ::setenv("PAGER", "less", 1);
    ::setenv("VANTO_SHELL_TEST_INHERITED", "kept", 1);
    StepOutcome outcome = run_shell_command(
        request("printf '%s|' \"$TERM\" \"$NO_COLOR\" \"$PAGER\" \"$GIT_PAGER\" \"$GIT_TERMINAL_PROMPT\" "
                "\"$VANTO_AI\" \"$VANTO_SHELL_TEST_INHERITED\""),
        nullptr);
    // Each value is followed by "|", so an empty variable would show as two bars in a row.
    EXPECT_EQ(outcome.text, "Exit code: 0\n--- output ---\ndumb|1|cat|cat|0|1|kept|");
    ::unsetenv("VANTO_SHELL_TEST_INHERITED");
}

// 20,000 a's, a newline and "tail" make 20,005 characters once the trailing newline is trimmed;
// 20,005 minus the 12,000 kept gives the 8,005 cut.
TEST_F(RunShellCommand, LongOutputIsClipped) {
    StepOutcome outcome = run_shell_command(request("head -c 20000 /dev/zero | tr '\\0' a; echo; echo tail"), nullptr);
    std::string output = repeat("a", 20'000) + "\ntail";  // 20,005 characters
    EXPECT_EQ(outcome.text, "Exit code: 0\n--- output ---\n" + output.substr(0, 6'000) +
                                "\n[\u2026 8005 characters cut \u2026]\n" + output.substr(20'005 - 6'000));
}

// Of 50,000,000 bytes, only four mebibytes are kept, 4,194,304 characters. Minus the 12,000 shown,
// that leaves 4,182,304 cut. The error line written after the flood must still arrive, so both
// pipes keep being drained.
TEST_F(RunShellCommand, FloodKeepsFourMebibytesAndDoesNotStall) {
    auto begin = std::chrono::steady_clock::now();
    StepOutcome outcome =
        run_shell_command(request("head -c 50000000 /dev/zero | tr '\\0' x; echo done >&2"), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 120s);
    EXPECT_EQ(outcome.label, "Exit code 0");
    EXPECT_EQ(outcome.text, "Exit code: 0\n--- output ---\n" + repeat("x", 6'000) +
                                "\n[\u2026 4182304 characters cut \u2026]\n" + repeat("x", 6'000) +
                                "\n--- errors ---\ndone");
}

// exec makes sleep the command process itself. The one-second timeout ends it, the output written
// before is kept, and a time-out doesn't count as stopped.
TEST_F(RunShellCommand, TimeOutEndsTheCommand) {
    auto begin = std::chrono::steady_clock::now();
    StepOutcome outcome = run_shell_command(request("echo started; exec sleep 60", 1), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
    EXPECT_EQ(outcome.text, "Stopped after 1 seconds: it ran past its timeout.\n--- output ---\nstarted");
    EXPECT_EQ(outcome.label, "Timed out after 1 s");
    EXPECT_TRUE(outcome.started);
    EXPECT_FALSE(outcome.stopped);
}

// The flag is raised only once "ready" exists, which is after both pid files are written. Both
// children must be gone afterwards, including the one that setsid moved out of the process group.
TEST_F(RunShellCommand, StopEndsTheWholeTree) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // A child in the command's process group, and one in a session of its own.
    std::thread stopper([&] {
        if (wait_for_file("ready")) stop->store(true);
    });
    auto begin = std::chrono::steady_clock::now();
    StepOutcome outcome = run_shell_command(
        request("sleep 100 & echo $! > group.pid; "
                "setsid sh -c 'echo $$ > session.pid; exec sleep 100' & "
                "while [ ! -s session.pid ]; do sleep 0.01; done; "
                "echo before; touch ready; sleep 100"),
        stop);
    // Joining first means the flag has been stored, or the wait has given up, before the outcome
    // is checked.
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s);
    EXPECT_EQ(outcome.text, "Stopped by the person before it finished.\n--- output ---\nbefore");
    EXPECT_EQ(outcome.label, "Stopped");
    EXPECT_TRUE(outcome.started);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.error, "");
    for (const char* name : {"group.pid", "session.pid"}) {
        pid_t pid = read_pid(name);
        ASSERT_GT(pid, 0) << name;
        EXPECT_TRUE(testing::wait_until_gone(pid)) << name << " still runs";
        // Kills a survivor so that a failed check doesn't leave a 100-second sleep behind.
        if (testing::process_running(pid)) ::kill(pid, SIGKILL);  // leave nothing behind on failure
    }
}

// The background sleep keeps the stdout and stderr pipes open after the shell exits. The run must
// still return, with everything written before the exit, well before the sleep ends.
TEST_F(RunShellCommand, BackgroundChildHoldingThePipesDoesNotHoldTheRun) {
    auto begin = std::chrono::steady_clock::now();
    StepOutcome outcome =
        run_shell_command(request("sleep 300 & echo $! > bg.pid; echo done; echo warn >&2"), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
    // What the command wrote before it ended is all there.
    EXPECT_EQ(outcome.text, "Exit code: 0\n--- output ---\ndone\n--- errors ---\nwarn");
    pid_t background = read_pid("bg.pid");
    ASSERT_GT(background, 0);
    // It is the command's own business: a server started with & keeps running.
    EXPECT_TRUE(testing::process_running(background));
    ::kill(background, SIGKILL);
    EXPECT_TRUE(testing::wait_until_gone(background));
}

// A process that left the command's tree (a double fork into a session of its
// own, or setsid -f) must end with a stop or a time-out like the rest of it.
TEST_F(RunShellCommand, DetachedProcessesEndWithAStopOrATimeOut) {
    // exec makes the pid written to detached.pid the pid of the sleeping process itself.
    const std::string detached = "sh -c 'echo $$ > detached.pid; exec sleep 303'";
    // Holds the command until detached.pid has content, then signals readiness, then sleeps so
    // that only a stop or the time-out can end it.
    const std::string then_wait = "; while [ ! -s detached.pid ]; do sleep 0.01; done; touch ready; sleep 1000";
    struct Case {
        const char* name;
        std::string command;
        bool stop;  // else the time-out ends it
    };
    // One detached child reaches its own session through a subshell's background job with its
    // output sent elsewhere; the other comes from setsid -f and keeps the pipes. Each is ended
    // once by stop, with a 60-second limit, and once by a 2-second time-out.
    const Case cases[] = {
        {"double fork, output elsewhere, stop", "(setsid " + detached + " >/dev/null 2>&1 &)" + then_wait, true},
        {"double fork, output elsewhere, time-out", "(setsid " + detached + " >/dev/null 2>&1 &)" + then_wait, false},
        {"setsid -f holding the pipes, stop", "setsid -f " + detached + then_wait, true},
        {"setsid -f holding the pipes, time-out", "setsid -f " + detached + then_wait, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's files so that wait_for_file and read_pid see only this
        // case's.
        fs::remove(temp_.path() / "detached.pid");
        fs::remove(temp_.path() / "ready");
        auto stop = std::make_shared<std::atomic<bool>>(false);
        std::thread stopper([&] {
            if (c.stop && wait_for_file("ready")) stop->store(true);
        });
        StepOutcome outcome = run_shell_command(request(c.command, c.stop ? 60 : 2), stop);
        stopper.join();
        EXPECT_EQ(outcome.label, c.stop ? "Stopped" : "Timed out after 2 s");
        pid_t pid = read_pid("detached.pid");
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(testing::wait_until_gone(pid)) << pid << " still runs";
        if (testing::process_running(pid)) ::kill(pid, SIGKILL);  // leave nothing behind on failure
    }
}

// Detached processes are ended only by a stop or a time-out; after an ordinary exit they keep
// running and the test kills them itself.
TEST_F(RunShellCommand, DetachedProcessesOfAnOrdinaryEndKeepRunning) {
    StepOutcome outcome = run_shell_command(
        request("setsid -f sh -c 'echo $$ > detached.pid; exec sleep 303' >/dev/null 2>&1; "
                "while [ ! -s detached.pid ]; do sleep 0.01; done; echo done"),
        nullptr);
    EXPECT_EQ(outcome.text, "Exit code: 0\n--- output ---\ndone");
    pid_t pid = read_pid("detached.pid");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(testing::process_running(pid));
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(testing::wait_until_gone(pid));
}

TEST_F(RunShellCommand, OnlyTheStandardStreamsReachTheCommand) {
    // Descriptors the program holds without close-on-exec (a library's socket,
    // say), one of them far up.
    int low = ::open("/dev/null", O_RDONLY);
    // F_DUPFD returns the lowest free descriptor at or above 900. Neither descriptor has
    // close-on-exec set, so only the run itself keeps them from the command.
    int high = ::fcntl(low, F_DUPFD, 900);
    ASSERT_GE(low, 0);
    ASSERT_GE(high, 900);
    // The shell lists its own descriptors; the ":" after keeps it from becoming ls.
    StepOutcome outcome = run_shell_command(request("ls /proc/$$/fd; :"), nullptr);
    ::close(low);
    ::close(high);
    // Only 0, 1 and 2 may be listed; the ls listing of the shell's descriptors shows no other
    // inherited descriptor.
    EXPECT_EQ(outcome.text, "Exit code: 0\n--- output ---\n0\n1\n2");
}

// A link inside the project that is pointed elsewhere between the check and the
// start must not take the command out of the project folder.
TEST_F(RunShellCommand, TheFolderThatWasCheckedIsTheOneEntered) {
    // The run receives the resolved folder from parse_shell_request. Repointing the link
    // afterwards must not matter: pwd and $PWD both show inside's real path, not the link's name.
    const fs::path project = temp_.path() / "project", inside = project / "inside", outside = temp_.path() / "outside";
    fs::create_directories(inside);
    fs::create_directories(outside);
    fs::create_directory_symlink(inside, project / "link");
    // The project's parent is passed as home; with "link" relative, only the project matters.
    auto parsed = parse_shell_request({{"command", "pwd; echo \"$PWD\""}, {"cwd", "link"}}, temp_.path(), project);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    fs::remove(project / "link");
    fs::create_directory_symlink(outside, project / "link");
    StepOutcome outcome = run_shell_command(parsed.value(), nullptr);
    EXPECT_EQ(outcome.text, "Exit code: 0\n--- output ---\n" + inside.string() + "\n" + inside.string());
}

// A folder of the project that keeps trading places with a link to outside:
// every run is refused or starts inside, wherever the name led at the check.
TEST_F(RunShellCommand, AFlippingLinkIsRefusedOrHarmless) {
    // The flipper thread swaps the real folder and the outside link in one step, over and over.
    // Each check therefore sees either one, and a passing check must still lead into the real
    // folder.
    const fs::path project = temp_.path() / "project", outside = temp_.path() / "outside";
    fs::create_directories(project / "flip");
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, project / "flip.other");
    std::atomic<bool> done{false};
    std::thread flipper([&] {
        while (!done.load()) {
            ::renameat2(AT_FDCWD, (project / "flip").c_str(), AT_FDCWD, (project / "flip.other").c_str(),
                        RENAME_EXCHANGE);
        }
    });
    const std::string refused = outside_text((project / "flip").string(), project.string());
    // The folder entered may since have been renamed to the other name.
    const std::set<std::string> inside = {"Exit code: 0\n--- output ---\n" + (project / "flip").string(),
                                          "Exit code: 0\n--- output ---\n" + (project / "flip.other").string()};
    // Sixty tries give the swaps many chances to land between the check and the start.
    for (int attempt = 0; attempt < 60; ++attempt) {
        SCOPED_TRACE(attempt);
        auto parsed = parse_shell_request({{"command", "pwd"}, {"cwd", "flip"}}, temp_.path(), project);
        if (!parsed.ok()) {
            EXPECT_EQ(parsed.error(), refused);
            continue;
        }
        std::string text = run_shell_command(parsed.value(), nullptr).text;
        EXPECT_TRUE(inside.count(text)) << text;
    }
    done.store(true);
    flipper.join();
}

TEST_F(RunShellCommand, StopIsSeenWhileTheCommandRuns) {
    // The flag is raised before the run starts, so the command is stopped at the first check and
    // shows no output.
    auto stop = std::make_shared<std::atomic<bool>>(true);  // raised before the first poll
    StepOutcome outcome = run_shell_command(request("sleep 100"), stop);
    EXPECT_EQ(outcome.text, "Stopped by the person before it finished.\n(no output)");
    EXPECT_TRUE(outcome.stopped);
}

TEST_F(RunShellCommand, ACommandHoldingANulIsNotCutShort) {
    // What ran would be only the part before the NUL: not the command that was reviewed.
    StepOutcome outcome = run_shell_command(request(std::string("echo kept\0; echo lost", 21)), nullptr);
    EXPECT_EQ(outcome, StepOutcome::failure("The command couldn't be started: Invalid argument"));
}

TEST_F(RunShellCommand, FolderGoneBeforeTheStartIsAnErrorOutcome) {
    // Built directly, without parse_shell_request, so the missing folder is first met at start and
    // becomes a failure outcome carrying the system's text.
    ShellRequest gone{"true", temp_.path() / "gone", 120};
    StepOutcome outcome = run_shell_command(gone, nullptr);
    EXPECT_EQ(outcome, StepOutcome::failure("The command couldn't be started: No such file or directory"));
}

TEST_F(RunShellCommand, ShortenedWaitsForTests) {
    // Shorter waits passed as a third argument. With them, a background child holding the pipes
    // still ends the run quickly, with its output intact.
    RunnerTimings quick{5ms, 200ms};
    auto begin = std::chrono::steady_clock::now();
    StepOutcome outcome = run_shell_command(request("sleep 300 & echo $! > bg.pid; echo hi"), nullptr, quick);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
    EXPECT_EQ(outcome.text, "Exit code: 0\n--- output ---\nhi");
    pid_t background = read_pid("bg.pid");
    // Kills the background sleep, which the run itself leaves running.
    if (background > 0) ::kill(background, SIGKILL);
}

// The number of descriptors this process has open.
std::size_t open_descriptors() {
    // The directory_iterator's own descriptor is counted in every call, so counts taken before and
    // after compare evenly.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Covers four endings: a normal exit, a stop, a time-out and a failure to start. Each must close
// the descriptors it opened.
TEST_F(RunShellCommand, EveryEndingClosesItsDescriptors) {
    const std::size_t before = open_descriptors();
    auto raised = std::make_shared<std::atomic<bool>>(true);
    run_shell_command(request("echo out; echo err >&2; exit 1"), nullptr);
    run_shell_command(request("sleep 100"), raised);
    run_shell_command(request("sleep 100", 1), nullptr);
    run_shell_command(ShellRequest{"true", temp_.path() / "gone", 120}, nullptr);
    // At most as many: a reader left behind by an earlier test may close its pipe meanwhile.
    EXPECT_LE(open_descriptors(), before);
}

// A pipe made for one run must not leak into a command started while that run is still going.
TEST_F(RunShellCommand, ARunningCommandsPipesDoNotReachAnotherCommand) {
    // The first command notes its own pipes and waits until the second has
    // listed what it inherited.
    StepOutcome first;
    // readlink shows a pipe as "pipe:" plus its identity, which the second command's listing is
    // then searched for.
    std::thread runner([&] {
        first = run_shell_command(request("out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2); echo \"$out $err\" > first.pipes; "
                                          "touch first.ready; while [ ! -e second.done ]; do sleep 0.01; done; "
                                          "echo first",
                                          60),
                                  nullptr);
    });
    // Ensures the first run's pipes exist before the second starts; otherwise there would be
    // nothing to leak.
    ASSERT_TRUE(wait_for_file("first.ready"));
    StepOutcome second = run_shell_command(
        request("for fd in /proc/$$/fd/*; do readlink \"$fd\"; done; touch second.done"), nullptr);
    runner.join();
    EXPECT_EQ(first.text, "Exit code: 0\n--- output ---\nfirst");

    std::ifstream file(temp_.path() / "first.pipes");
    std::string out_pipe, err_pipe;
    file >> out_pipe >> err_pipe;
    ASSERT_TRUE(out_pipe.starts_with("pipe:")) << out_pipe;
    ASSERT_TRUE(err_pipe.starts_with("pipe:")) << err_pipe;
    EXPECT_EQ(second.text.find(out_pipe), std::string::npos) << second.text;
    EXPECT_EQ(second.text.find(err_pipe), std::string::npos) << second.text;
}

// Four threads run three rounds each, every round with its own word on both streams. texts[i]
// stays empty unless a round came back wrong, and then it holds the first wrong text.
TEST_F(RunShellCommand, ConcurrentRunsKeepTheirOwnOutput) {
    std::vector<std::thread> threads;
    std::vector<std::string> texts(4);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) {
                std::string word = "run" + std::to_string(i) + "-" + std::to_string(round);
                StepOutcome outcome = run_shell_command(request("echo " + word + "; echo " + word + " >&2"), nullptr);
                if (outcome.text != "Exit code: 0\n--- output ---\n" + word + "\n--- errors ---\n" + word) {
                    texts[i] = outcome.text;
                    return;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& text : texts) EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace vanto_ai::agent
