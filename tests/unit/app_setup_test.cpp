// The program assembled on the fake shell: what setup registers and builds,
// the main window's properties and init script, and who may call commands.
#include "app_setup.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include "agent/agent.h"
#include "platform/runtime/runtime.h"
#include "support/fake_shell.h"
#include "support/paths.h"

namespace vanto_ai {
namespace {

namespace fs = std::filesystem;

// The config is kept through a pointer that is never deleted, so it stays valid for every test
// without depending on static destruction order.
const AppConfig& config() {
    static const AppConfig* c = [] {
        auto r = load_app_config();
        EXPECT_TRUE(r.ok());
        return new AppConfig(std::move(r.value()));
    }();
    return *c;
}

// The web app endpoint comes from the given value with its default; the auth endpoint has no value
// and takes its default.
Endpoints local_endpoints() {
    return {endpoint_from_env("http://127.0.0.1:4100/", "https://app.vanto.ai/"),
            endpoint_from_env(std::nullopt, "https://auth.vanto.ai/")};
}

// The init script sets the web app URL and a frozen object with platform, updates and version; the
// URL is trimmed, its host lowercased and a doubled trailing slash reduced to one.
TEST(InitScript, ExactText) {
    EXPECT_EQ(main_init_script(local_endpoints(), "linux"),
              "window.__VANTO_AI__ = \"http://127.0.0.1:4100/\"; window.__VANTO_AI_APP__ = "
              "Object.freeze({\"platform\":\"linux\",\"updates\":true,\"version\":\"0.1.0-build.11\"});");
    Endpoints with_path{endpoint_from_env("  https://Example.com/app//  ", "https://app.vanto.ai/"),
                        endpoint_from_env(std::nullopt, "https://auth.vanto.ai/")};
    EXPECT_EQ(main_init_script(with_path, "windows"),
              "window.__VANTO_AI__ = \"https://example.com/app/\"; window.__VANTO_AI_APP__ = "
              "Object.freeze({\"platform\":\"windows\",\"updates\":true,\"version\":\"0.1.0-build.11\"});");
}

// The page capability covers only the main window, no local pages, and one remote pattern: the web
// app endpoint followed by "*".
TEST(PageCapability, RemotePagesOfTheWebAppOnly) {
    shell::Capability c = page_capability(local_endpoints());
    EXPECT_EQ(c.identifier, "vanto-ai-page");
    EXPECT_EQ(c.windows, std::vector<std::string>{"main"});
    EXPECT_FALSE(c.local);
    EXPECT_EQ(c.remote_urls, std::vector<std::string>{"http://127.0.0.1:4100/*"});
    EXPECT_EQ(c.permissions, std::vector<std::string>{"allow-page-commands"});
}

class ProgramSetup : public ::testing::Test {
protected:
    // Points XDG_CONFIG_HOME at a per-test folder whose user-dirs.dirs names a Downloads folder
    // inside it, so data and downloads stay in the test's output.
    void SetUp() override {
        base_ = testing::test_output_dir() / "program-setup" /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(base_);
        fs::create_directories(base_ / "config");
        fs::create_directories(base_ / "Downloads");
        std::ofstream(base_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << (base_ / "Downloads").string()
                                                           << "\"\n";
        setenv("XDG_CONFIG_HOME", (base_ / "config").c_str(), 1);
    }
    // Stops the shell if one was created and clears the variable so later tests see no leftover.
    void TearDown() override {
        if (shell_) shell_->exit(0);
        unsetenv("XDG_CONFIG_HOME");
    }

    // The application as main.cpp assembles it, on the fake shell; setup run.
    Status<> start(Endpoints endpoints) {
        // Returns the shell's start status; if the fake shell cannot be created, shell_ stays
        // null.
        auto context = std::make_shared<SetupContext>();
        context->endpoints = std::move(endpoints);
        context->bundle_id = config().identifier;
        shell::AppBuilder builder = assemble_app(context);
        give_config(builder, config());
        auto created = testing::FakeShell::create(std::move(builder));
        if (!created) return make_error(created.error());
        shell_ = created.value();
        return shell_->start();
    }

    fs::path base_;
    std::shared_ptr<testing::FakeShell> shell_;
};

// Setup must place the agent and runtime in state before any page and create a data folder named
// by the bundle id under XDG_CONFIG_HOME.
TEST_F(ProgramSetup, OpensTheMainWindowOnTheStartPage) {
    ASSERT_TRUE(start(local_endpoints()).ok()) << shell_->setup_failure().value_or("");
    EXPECT_TRUE(shell_->handle().state().get<agent::Agent>()) << "the agent exists before any page";
    EXPECT_TRUE(shell_->handle().state().get<runtime::Runtime>());
    EXPECT_TRUE(fs::is_directory(base_ / "config" / "ai.vanto.desktop"));

    EXPECT_EQ(shell_->window_labels(), std::vector<std::string>{"main"});
    auto main = shell_->window("main");
    ASSERT_TRUE(main);
    const shell::WindowConfig& c = main->config();
    EXPECT_EQ(c.content.kind, shell::WindowContent::Kind::Embedded);
    EXPECT_EQ(c.content.value, "index.html");
    EXPECT_EQ(c.title, "Vanto AI");
    EXPECT_EQ(c.inner_size, (shell::Size{1280, 840}));
    EXPECT_EQ(c.min_inner_size, (shell::Size{760, 540}));
    EXPECT_EQ(c.init_script, main_init_script(local_endpoints()));
    EXPECT_FALSE(c.incognito);

    // The handlers are the policy's, holding the endpoints and the Downloads folder.
    EXPECT_TRUE(shell_->simulate_navigation("main", "http://127.0.0.1:4100/vantos/1"));
    EXPECT_TRUE(shell_->simulate_navigation("main", "https://auth.vanto.ai/login/"));
    EXPECT_FALSE(shell_->simulate_navigation("main", "https://example.com/"));
    // A new window, even for a web app URL, is opened outside the program and recorded in
    // opened_urls.
    shell_->simulate_new_window("main", "http://127.0.0.1:4100/help");
    EXPECT_EQ(shell_->opened_urls(), (std::vector<std::string>{"https://example.com/", "http://127.0.0.1:4100/help"}));
    // A script's window no click asked for opens nothing, and says so.
    EXPECT_FALSE(c.new_windows_without_input);
    ::testing::internal::CaptureStderr();
    shell_->simulate_new_window("main", "https://example.com/unasked", false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[links] https://example.com/unasked was not opened: the page asked for a window without a click\n");
    // The unasked window added nothing, so the count is still the two earlier URLs.
    EXPECT_EQ(shell_->opened_urls().size(), 2u);
    shell::DownloadEvent download;
    download.suggested_name = "report.pdf";
    // The download folder is the one named in user-dirs.dirs.
    EXPECT_TRUE(shell_->simulate_download("main", download));
    EXPECT_EQ(download.folder, base_ / "Downloads");
}

// The instance id and second-start handler are read from a separate builder; running the handler
// on the main thread must end the main window's requests with show, unminimize, focus.
TEST_F(ProgramSetup, ASecondStartBringsTheMainWindowForward) {
    shell::AppBuilder builder = assemble_app(std::make_shared<SetupContext>());
    give_config(builder, config());
    EXPECT_EQ(builder.instance_id(), "ai.vanto.desktop") << "one instance per desktop session, by the bundle id";
    const auto second_start = builder.second_start_handler();
    ASSERT_TRUE(second_start);

    ASSERT_TRUE(start(local_endpoints()).ok());
    auto main = shell_->window("main");
    shell_->run_on_main_and_wait([&] { second_start(shell_->handle()); });
    const auto requests = main->requests();
    ASSERT_GE(requests.size(), 3u);
    const std::vector<std::string> tail(requests.end() - 3, requests.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"show", "unminimize", "focus"}));
}

// The extra windows exist so invocations from them reach the ACL check; a refusal is recognized by
// its exact message text.
TEST_F(ProgramSetup, OnlyRemotePagesOfTheWebAppMayCallPageCommands) {
    ASSERT_TRUE(start(local_endpoints()).ok());
    for (const char* label : {"agent-browser", "approval"}) {
        shell::WindowConfig other;
        other.label = label;
        ASSERT_TRUE(shell_->handle().build_window(other).ok());
    }
    struct Case {
        const char* window;
        std::optional<std::string> origin;
        const char* command;
        bool allowed;
    };
    const Case cases[] = {
        {"main", "http://127.0.0.1:4100", "agent_state", true},
        {"main", "http://127.0.0.1:4100", "check_for_updates", true},
        {"main", "http://127.0.0.1:4100", "approval_current", false},
        {"main", "vanto-ai://localhost", "agent_state", false},  // the start page
        {"main", "https://auth.vanto.ai", "agent_state", false},
        {"main", "http://127.0.0.1:4101", "agent_state", false},
        {"main", "http://localhost:4100", "agent_state", false},
        {"main", std::nullopt, "agent_state", false},
        {"main", "null", "agent_state", false},
        {"agent-browser", "http://127.0.0.1:4100", "agent_state", false},
        {"approval", "vanto-ai://localhost", "agent_state", false},
    };
    for (const auto& c : cases) {
        auto outcome = shell_->invoke(c.window, c.origin, c.command, nlohmann::json::object());
        ASSERT_TRUE(outcome) << c.command;
        const std::string refused = "Command " + std::string(c.command) + " not allowed by ACL";
        if (c.allowed)
            EXPECT_NE(outcome->value, refused) << c.window << " " << c.origin.value_or("(none)");
        else
            EXPECT_EQ(outcome->value, refused) << c.window << " " << c.origin.value_or("(none)");
    }
}

// Returning false for the approval window's close request keeps it open but hidden; the main
// window's close goes through.
TEST_F(ProgramSetup, ClosingTheApprovalWindowOnlyHidesIt) {
    ASSERT_TRUE(start(local_endpoints()).ok());
    shell::WindowConfig approval;
    approval.label = "approval";
    ASSERT_TRUE(shell_->handle().build_window(approval).ok());
    EXPECT_FALSE(shell_->simulate_close_request("approval"));
    EXPECT_FALSE(shell_->window("approval")->visible());
    EXPECT_TRUE(shell_->simulate_close_request("main")) << "the main window closes normally";
}

// With no user-dirs.dirs, downloads go to HOME/Downloads; HOME is restored right after start,
// before any assertion can return early.
TEST_F(ProgramSetup, NoDownloadsSettingMeansDownloadsInTheHome) {
    fs::remove(base_ / "config" / "user-dirs.dirs");
    const char* home = std::getenv("HOME");
    const std::string saved_home = home ? home : "";
    setenv("HOME", (base_ / "home").c_str(), 1);
    auto started = start(local_endpoints());
    if (home) setenv("HOME", saved_home.c_str(), 1);
    ASSERT_TRUE(started.ok());
    shell::DownloadEvent download;
    download.suggested_name = "report.pdf";
    EXPECT_TRUE(shell_->simulate_download("main", download));
    EXPECT_EQ(download.folder, base_ / "home" / "Downloads") << "never the home folder itself";
}

// XDG_CONFIG_HOME names a plain file, so the data folder cannot be created; setup fails with the
// shell's setup-hook prefix, exit code 101 and no window.
TEST_F(ProgramSetup, AnUncreatableDataFolderFailsSetupWithoutAWindow) {
    std::ofstream(base_ / "not-a-folder") << "x";
    setenv("XDG_CONFIG_HOME", (base_ / "not-a-folder").c_str(), 1);
    auto started = start(local_endpoints());
    EXPECT_FALSE(started.ok());
    ASSERT_TRUE(shell_->setup_failure());
    EXPECT_EQ(shell_->setup_failure()->rfind("Failed to setup app: error encountered during setup hook: ", 0), 0u)
        << *shell_->setup_failure();
    EXPECT_EQ(shell_->exit_code(), 101);
    EXPECT_TRUE(shell_->window_labels().empty());
}

}  // namespace
}  // namespace vanto_ai
