// The real vanto-ai against the dev service, on the desktop session's X
// server: the main window and its start page, the web app page's globals and
// commands, what opens outside, downloads, the web app's logout, the end by
// the main window's close, stored files that are not files, the private
// folders, and a start that fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>

#include "fixtures/devservice/devservice.h"
#include "program_harness.h"
#include "support/paths.h"
#include "x11_person.h"

namespace vanto_ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
namespace fs = std::filesystem;

std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// A marker the test page waits for before its next step.
void go(devservice::DevService& service, const std::string& id) {
    service.add_call({{"id", id}, {"vanto", {{"id", 1}}}, {"name", "marker"}, {"mode", "auto"}, {"status", "done"}});
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

TEST(Program, WebAppPageInTheMainWindow) {
    devservice::Options options;
    options.control_api = true;
    options.root_page = "program/web.html";
    devservice::DevService service(options);
    ASSERT_TRUE(service.start().ok());
    devservice::Account account;
    account.token = "e2e-token-1";
    service.add_account(account);

    auto home = testing::make_program_home(test_name());
    home.write_token(account.token);
    const std::string base = service.base_url();
    const std::string control = "http://localhost:" + std::to_string(service.port()) + "/";
    testing::ProgramProcess program(home, testing::devservice_env(service, control));
    ASSERT_TRUE(program.started());
    X11Person x;
    ASSERT_TRUE(x.ok());

    // -- The main window.
    XWindowId main = x.wait_for("Vanto AI", 60s);
    ASSERT_NE(main, 0u) << program.output();
    int w = 0, h = 0;
    x.size(main, w, h);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 840);
    EXPECT_EQ(testing::x11_min_size(main), (std::pair{760, 540}));

    // -- The start page found the web app (its probe) and gave way to it.
    auto globals = testing::wait_page_report(service, "globals");
    ASSERT_TRUE(globals) << program.output();
    bool probed = false;
    for (const auto& r : service.requests_to(devservice::Endpoint::Healthz)) probed = probed || r.method == "GET";
    EXPECT_TRUE(probed) << "the start page asks healthz/ before opening the web app";
    testing::save_screenshot(main, "program-web-app");

    // -- The init script's globals, there before the page's first script.
    EXPECT_EQ((*globals)["urlType"], "string");
    EXPECT_EQ((*globals)["url"], base);
    EXPECT_EQ((*globals)["text"], R"({"platform":"linux","updates":true,"version":"0.1.0-build.11"})");
    EXPECT_EQ((*globals)["keys"], json::array({"platform", "updates", "version"}));
    EXPECT_EQ((*globals)["frozen"], true);
    EXPECT_EQ((*globals)["strictWrite"], "TypeError");
    EXPECT_EQ((*globals)["after"], (*globals)["text"]) << "no key changed, added or removed";

    // -- Page commands from the web app's origin; the approval commands are not theirs.
    auto commands = testing::wait_page_report(service, "commands");
    ASSERT_TRUE(commands);
    const json& state = (*commands)["state"];
    if (state["ok"] == true) {
        EXPECT_EQ(state["v"]["platform"], "linux") << state;
        EXPECT_EQ(state["v"]["mode"], "auto") << state;
        EXPECT_TRUE(state["v"]["linked"].is_boolean()) << state;
        EXPECT_EQ((*commands)["missingKey"]["e"],
                  "invalid args `vanto` for command `code_dir`: command code_dir missing required key vanto");
    } else {
        // Until the dispatcher knows the commands, the grant lets the call through to it.
        EXPECT_EQ(state["e"], "Command agent_state not found") << state;
    }
    EXPECT_EQ((*commands)["approval"]["e"], "Command approval_current not allowed by ACL");

    // -- A frame of the control service's origin loads (inside the app) but calls nothing.
    auto frame = testing::wait_page_report(service, "frame");
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["origin"], control.substr(0, control.size() - 1)) << *frame;
    EXPECT_EQ((*frame)["hasShell"], "undefined") << *frame;
    EXPECT_EQ((*frame)["parentShell"], "blocked") << *frame;
    EXPECT_EQ((*frame)["answer"]["ok"], false) << *frame;
    EXPECT_EQ((*frame)["answer"]["error"], "Command agent_state not allowed by ACL") << *frame;

    // -- Other sites, mail links and new windows open outside; the window stays.
    go(service, "e2e-outside");
    auto outside = testing::wait_page_report(service, "outside");
    ASSERT_TRUE(outside);
    EXPECT_EQ((*outside)["href"], base) << "the refused navigations left the page where it was";
    ASSERT_TRUE(x.click(main, 300, 100)) << "a person's click opens the pop-up";
    std::vector<std::string> expected_links = {"https://example.com/outside?from=e2e#here",
                                               "mailto:someone@example.com?subject=hi",
                                               base + "pages/program/popup.html"};
    EXPECT_TRUE(eventually([&] { return home.links().size() >= expected_links.size(); }));
    EXPECT_EQ(home.links(), expected_links) << "tel: opens nothing";
    EXPECT_EQ(x.find("Popup"), 0u) << "no new window";

    // -- Downloads land in Downloads under names that don't overwrite and don't hide.
    const std::vector<std::string> names = {"report.pdf", "report (2).pdf", "report (3).pdf", "bash_login"};
    for (size_t i = 0; i < names.size(); ++i) {
        go(service, "e2e-download-" + std::to_string(i + 1));
        EXPECT_TRUE(eventually([&] { return present(home.downloads / names[i]); }, 30s)) << names[i];
    }
    ASSERT_TRUE(testing::wait_page_report(service, "downloads"));
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(home.downloads)) found.insert(entry.path().filename().string());
    EXPECT_EQ(found, (std::set<std::string>(names.begin(), names.end())));
    EXPECT_FALSE(present(home.home / ".bash_login"));

    // -- The web app's logout page signs the device out.
    ASSERT_TRUE(present(home.data_dir / "device-token"));
    go(service, "e2e-logout");
    EXPECT_TRUE(eventually([&] { return !present(home.data_dir / "device-token"); }, 30s))
        << "the token file is gone after the logout page";
    EXPECT_TRUE(eventually([&] {
        for (const auto& r : service.requests_to(devservice::Endpoint::Logout))
            if (r.header("Authorization") == "Bearer " + account.token) return true;
        return false;
    })) << "the service is told";
    EXPECT_FALSE(service.token_accepted(account.token));
    std::this_thread::sleep_for(1s);  // let the logout page paint
    testing::save_screenshot(main, "program-after-logout");

    // -- Closing the main window ends the program.
    x.request_close(main);
    EXPECT_EQ(program.wait_exit(30s), 0) << program.output();
}

// The loop ends when a window is destroyed and no visible one remains.
TEST(Program, ClosingTheMainWindowEndsItWhileTheApprovalWindowIsHidden) {
    devservice::Options options;
    options.control_api = true;
    devservice::DevService service(options);
    ASSERT_TRUE(service.start().ok());
    devservice::Account account;
    account.token = "e2e-token-2";
    service.add_account(account);
    const std::string call = "0b7c3f0e-5d1a-4c43-9a51-1f2e3d4c5b6a";
    service.add_call({{"id", call},
                      {"vanto", {{"id", 7}, {"title", "Close test"}}},
                      {"name", "run_command"},
                      {"arguments", {{"command", "echo never"}}},
                      {"mode", "manual"},
                      {"status", "pending"}});

    auto home = testing::make_program_home(test_name());
    home.write_token(account.token);
    testing::ProgramProcess program(home, testing::devservice_env(service));
    ASSERT_TRUE(program.started());
    X11Person x;
    ASSERT_TRUE(x.ok());
    XWindowId main = x.wait_for("Vanto AI", 60s);
    ASSERT_NE(main, 0u) << program.output();

    // The step the first sync finds waits in the approval window; its close denies and hides.
    XWindowId approval = testing::wait_for_window_utf8("Approve a step \xE2\x80\x94 Vanto AI", 60s);
    ASSERT_NE(approval, 0u) << program.output();
    testing::save_screenshot(approval, "program-approval-window");
    x.request_close(approval);
    EXPECT_TRUE(eventually([&] {
        for (const auto& r : service.results())
            if (r.call_id == call) return true;
        return false;
    }, 30s));
    ASSERT_EQ(service.results().size(), 1u);
    EXPECT_EQ(service.results()[0].body["status"], "denied");
    EXPECT_TRUE(eventually([&] { return !x.viewable(approval); }));

    x.request_close(main);
    EXPECT_EQ(program.wait_exit(30s), 0) << "the hidden approval window keeps nothing running";
}

// FIFOs in place of settings.json and device-token hold nothing up: the main
// window comes. The data folder and WebKit's data and cache folders, found
// readable by others, are the person's alone once the program runs.
TEST(Program, StoredFilesThatBlockAndFoldersOthersCanReadAreMended) {
    devservice::DevService service;
    ASSERT_TRUE(service.start().ok());
    auto home = testing::make_program_home(test_name());
    const std::vector<fs::path> folders = {home.data_dir, home.home / ".local" / "share" / "vanto-ai",
                                           home.home / ".cache" / "vanto-ai"};
    for (const auto& folder : folders) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(0755));
    }
    std::ofstream(folders[2] / "left-from-before") << "cached page";
    for (const char* name : {"settings.json", "device-token"}) {
        ASSERT_EQ(::mkfifo((home.data_dir / name).c_str(), 0644), 0) << name;
    }
    testing::ProgramProcess program(home, testing::devservice_env(service));
    ASSERT_TRUE(program.started());
    X11Person x;
    ASSERT_TRUE(x.ok());
    XWindowId main = x.wait_for("Vanto AI", 60s);
    ASSERT_NE(main, 0u) << "start-up waits on a FIFO\n" << program.output();
    for (const auto& folder : folders) {
        EXPECT_EQ(static_cast<unsigned>(fs::status(folder).permissions()), 0700u) << folder;
    }
    x.request_close(main);
    EXPECT_EQ(program.wait_exit(30s), 0) << program.output();
}

TEST(Program, StartFailsWith101WhenTheDataFolderCannotBeMade) {
    devservice::DevService service;
    ASSERT_TRUE(service.start().ok());
    auto home = testing::make_program_home(test_name());
    // The folder for per-user data is a file: the data folder can't be made in it.
    const fs::path blocked = home.home / "config-is-a-file";
    std::ofstream(blocked) << "x";
    auto env = testing::devservice_env(service);
    env["XDG_CONFIG_HOME"] = blocked.string();
    testing::ProgramProcess program(home, env);
    ASSERT_TRUE(program.started());
    auto code = program.wait_exit(60s);
    ASSERT_TRUE(code) << "the program should have ended";
    EXPECT_EQ(*code, 101);
    const std::string out = program.output();
    EXPECT_NE(out.find("Failed to setup app: error encountered during setup hook: "), std::string::npos) << out;
    EXPECT_TRUE(service.requests().empty()) << "nothing was asked of the service";
}

}  // namespace
}  // namespace vanto_ai
