// The limit and the folder of a command: what the runner applies and what the
// approval window says are one and the same, for every case of the shared table.
#include "agent/command_plan.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/shell.h"
#include "agent/worker.h"
#include "support/command_plan_cases.h"

namespace vanto_ai::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::case_arguments;
using testing::limit_and_folder_cases;
using testing::with_folders;
using Facts = std::vector<std::pair<std::string, std::string>>;

// Fixture that makes a fresh temporary tree with home/sub and project/sub, so the shared cases can
// name folders that really exist under home and project.
class CommandPlanCases : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vanto-plan-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // canonical resolves any symbolic link in the made directory's path, so expected folders
        // built from base_ are real paths.
        base_ = fs::canonical(pattern);
        for (const char* sub : {"home/sub", "project/sub"}) fs::create_directories(base_ / sub);
        home_ = (base_ / "home").string();
        project_ = (base_ / "project").string();
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing inside TearDown.
        fs::remove_all(base_, ec);
    }
    fs::path base_;
    std::string home_, project_;
};

// For every shared case, four things must agree: the timeout and cwd from parse_shell_request, the
// folder the started command reports with pwd, and the Folder and Stops after facts in the
// approval window.
TEST_F(CommandPlanCases, TheWindowTellsTheLimitAndTheFolderTheRunnerApplies) {
    for (const auto& c : limit_and_folder_cases()) {
        SCOPED_TRACE(c.name);
        const json arguments = case_arguments(c, "pwd", home_, project_);
        std::optional<fs::path> project;
        if (c.with_project) project = fs::path(project_);
        // with_folders substitutes the fixture's home and project paths into the case's folder
        // text, giving the path the runner should use.
        const std::string folder = with_folders(c.folder, home_, project_);

        auto request = parse_shell_request(arguments, home_, project);
        ASSERT_TRUE(request.ok()) << request.error();
        EXPECT_EQ(request.value().timeout, c.timeout);
        EXPECT_EQ(request.value().cwd, fs::path(folder));
        // The command really starts there.
        auto outcome = run_shell_command(request.value(), nullptr);
        // pwd's output after the fixed header proves the command ran in the parsed folder, not
        // just that the request named it.
        EXPECT_EQ(outcome.text, "Exit code: 0\n--- output ---\n" + folder);

        // build_approval_request gets the same arguments, project and home as the parser, so any
        // mismatch in the facts comes from the window side alone.
        Call call{"c1", {7, "Trip"}, "run_command", arguments, "manual", "pending"};
        auto shown = build_approval_request(call, {}, std::nullopt, project, home_);
        const Facts expected{{"Folder", with_folders(c.shown_folder, home_, project_)},
                             {"Stops after", std::to_string(c.timeout) + " seconds"}};
        EXPECT_EQ(shown.facts, expected);
    }
}

// A folder the runner can't make a full path is shown as given, trimmed, and
// the runner refuses it with the text naming the same.
TEST_F(CommandPlanCases, AFolderThatIsNoFullPathIsShownAsGivenAndRefused) {
    const json arguments{{"command", "pwd"}, {"cwd", "  build  "}};
    // Under POSIX rules the plan keeps the trimmed text in cwd but leaves folder empty, which is
    // how the planner reports that no full path could be made.
    auto plan = plan_command(arguments, home_, std::nullopt, os::posix_path_rules());
    EXPECT_EQ(plan.cwd, "build");
    EXPECT_FALSE(plan.folder.has_value());
    auto request = parse_shell_request(arguments, home_, std::nullopt);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error(),
              "The folder \u201C" "build" "\u201D isn't a full path. Give one that starts with / (or a drive letter on "
              "Windows) or ~.");
    Call call{"c1", {7, "Trip"}, "run_command", arguments, "manual", "pending"};
    // The first fact is the Folder fact; it shows the trimmed text even though the runner refuses
    // it.
    EXPECT_EQ(build_approval_request(call, {}, std::nullopt, std::nullopt, home_).facts.at(0).second, "build");
}

// Runs the same planner under Windows path rules. A tilde goes under home, a relative name goes
// under the project, a backslash-rooted path takes the project's drive, and a drive path stays as
// it is. A slash path gives no folder.
TEST(CommandPlan, FollowsThePathRulesItIsGiven) {
    struct Case {
        const char* cwd;
        bool with_project;
        std::optional<std::string> folder;
    };
    const Case cases[] = {
        {" ~\\src ", false, "C:\\Users\\ada\\src"},
        {"build", true, "C:\\p\\build"},
        {"\\work", true, "C:\\work"},
        {"/work", false, std::nullopt},
        {"D:\\x", true, "D:\\x"},
    };
    for (const Case& c : cases) {
        std::optional<std::string> project;
        if (c.with_project) project = "C:\\p";
        // Home is C:\Users\ada and the project is C:\p, so "build" becomes C:\p\build and "\work"
        // becomes C:\work on the project's drive.
        auto plan = plan_command(json{{"cwd", c.cwd}}, "C:\\Users\\ada", project, os::windows_path_rules());
        EXPECT_EQ(plan.folder, c.folder) << c.cwd;
        // Each case passes a cwd, and plan.from is expected to be Given for all of them.
        EXPECT_EQ(plan.from, CommandPlan::From::Given) << c.cwd;
    }
}

}  // namespace
}  // namespace vanto_ai::agent
