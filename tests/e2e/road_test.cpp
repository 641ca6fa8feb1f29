// The whole road, as a person walks it: the real vanto-ai against the dev
// service, driven with the mouse and keyboard on the X server. The start page
// opens the web app; the person signs the computer in, sets a project folder,
// approves a manual step in the approval window with a click (it runs in the
// project folder and its result reaches the service), sees an auto step with
// a blocking concern refused without running, has the agent browser open a
// page and read it, and stops a running step, whose process tree ends.
// Screenshots of each window go to the test output folder as road-*.png.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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

std::optional<devservice::PostedResult> result_of(const devservice::DevService& service, const std::string& id) {
    for (const auto& r : service.results())
        if (r.call_id == id) return r;
    return std::nullopt;
}

std::optional<devservice::PostedResult> wait_result(const devservice::DevService& service, const std::string& id,
                                                    std::chrono::milliseconds limit = 60s) {
    std::optional<devservice::PostedResult> found;
    eventually([&] { return (found = result_of(service, id)).has_value(); }, limit);
    return found;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Road : public ::testing::Test {
protected:
    void SetUp() override {
        devservice::Options options;
        options.control_api = true;
        options.root_page = "road/index.html";
        service_ = std::make_unique<devservice::DevService>(options);
        ASSERT_TRUE(service_->start().ok());
        home_ = testing::make_program_home("road");
        project_ = home_.home / "projects" / "road project";
        fs::create_directories(project_);
    }

    // Clicks a control of the web app page, by the position the page reported.
    void click(const std::string& control) {
        ASSERT_TRUE(layout_.contains(control)) << control;
        ASSERT_TRUE(testing::click_at(main_, layout_[control][0], layout_[control][1])) << control;
    }
    std::string relayed(const std::string& label) {
        auto r = testing::wait_page_report(*service_, label, 30s);
        EXPECT_TRUE(r) << label;
        if (!r) return "";
        EXPECT_EQ((*r)["relay"]["ok"], true) << *r;
        return (*r)["id"].get<std::string>();
    }

    std::unique_ptr<devservice::DevService> service_;
    testing::ProgramHome home_;
    fs::path project_;
    XWindowId main_ = 0;
    json layout_;
};

TEST_F(Road, AsAPersonWalksIt) {
    testing::ProgramProcess program(home_, testing::devservice_env(*service_));
    ASSERT_TRUE(program.started());
    X11Person x;
    ASSERT_TRUE(x.ok());

    // -- Start page, then the web app.
    main_ = x.wait_for("Vanto AI", 60s);
    ASSERT_NE(main_, 0u) << program.output();
    testing::save_screenshot(main_, "road-start-page");
    auto layout = testing::wait_page_report(*service_, "layout");
    ASSERT_TRUE(layout) << program.output();
    layout_ = *layout;
    ASSERT_EQ(layout_["ready"], true) << "the web app page has the bridge";
    testing::save_screenshot(main_, "road-web-app");

    // -- Sign in through the sign-in window: its page asks the person to go on.
    devservice::Account account;
    account.token = "road-token";
    service_->add_code("road-code", account);
    service_->set_start_redirect(service_->base_url() + "pages/road/signin.html");
    click("sign-in");
    XWindowId signin = testing::wait_for_window_utf8("Sign in \xE2\x80\x94 Vanto AI", 60s);
    ASSERT_NE(signin, 0u) << program.output();
    ASSERT_TRUE(eventually([&] { return x.viewable(signin); }, 30s)) << "the sign-in window is shown";
    int signin_w = 0, signin_h = 0;
    x.size(signin, signin_w, signin_h);
    // The page's latest word on where its button is, at the size the window is shown with.
    std::optional<json> signin_layout;
    ASSERT_TRUE(eventually([&] {
        signin_layout = testing::page_report(*service_, "signin-layout");
        return signin_layout && (*signin_layout)["width"] == signin_w && (*signin_layout)["height"] == signin_h;
    }, 30s)) << (signin_layout ? signin_layout->dump() : "no layout");
    std::this_thread::sleep_for(500ms);
    testing::save_screenshot(signin, "road-sign-in");
    // A click that came too early for the page is made again, as a person would.
    std::optional<json> signed_in;
    for (int attempt = 0; attempt < 3 && !signed_in; ++attempt) {
        if (attempt == 0 || x.viewable(signin))
            (void)testing::click_at(signin, (*signin_layout)["continue"][0], (*signin_layout)["continue"][1]);
        signed_in = testing::wait_page_report(*service_, "signed-in", attempt < 2 ? 15s : 90s);
    }
    ASSERT_TRUE(signed_in) << program.output();
    ASSERT_EQ((*signed_in)["ok"], true) << *signed_in;
    EXPECT_EQ((*signed_in)["v"]["platform"], "linux");
    EXPECT_TRUE((*signed_in)["v"]["session"].is_number_integer()) << *signed_in;
    EXPECT_TRUE(fs::exists(home_.data_dir / "device-token")) << "the sign-in is kept";
    EXPECT_FALSE(service_->requests_to(devservice::Endpoint::Token).empty()) << "the code was exchanged";

    // -- A project folder, typed in as a person would.
    click("folder");
    ASSERT_TRUE(testing::type_text(main_, project_.string()));
    EXPECT_TRUE(eventually([&] {
        auto typed = testing::page_report(*service_, "folder-text");
        return typed && (*typed)["value"] == project_.string();
    })) << "the field shows what was typed";
    click("set-folder");
    auto folder = testing::wait_page_report(*service_, "folder");
    ASSERT_TRUE(folder);
    EXPECT_EQ((*folder)["v"], project_.string()) << *folder;

    // -- A manual step waits in the approval window; a click on its button lets it run.
    click("manual");
    const std::string manual = relayed("manual");
    XWindowId approval = testing::wait_for_window_utf8("Approve a step \xE2\x80\x94 Vanto AI", 60s);
    ASSERT_NE(approval, 0u) << program.output();
    std::optional<std::pair<int, int>> allow;
    EXPECT_TRUE(eventually([&] { return (allow = testing::find_dark_button(approval)).has_value(); }, 60s))
        << "the approval window shows its button";
    std::this_thread::sleep_for(1500ms);  // a newly shown step takes no answer for a moment
    testing::save_screenshot(approval, "road-approval");
    allow = testing::find_dark_button(approval);
    ASSERT_TRUE(allow) << "the step stopped waiting: " << service_->call(manual).value_or(json()).dump() << "\n"
                       << program.output();
    ASSERT_TRUE(testing::click_at(approval, allow->first, allow->second));
    auto manual_result = wait_result(*service_, manual);
    ASSERT_TRUE(manual_result) << program.output();
    EXPECT_EQ(manual_result->body["status"], "done") << manual_result->body;
    EXPECT_NE(manual_result->body["output"].get<std::string>().find(project_.string()), std::string::npos)
        << "it ran in the project folder: " << manual_result->body;
    EXPECT_EQ(read_file(project_ / "road-manual.txt"), "ran\n");
    EXPECT_TRUE(eventually([&] { return !x.viewable(approval); })) << "answered, the window goes away";

    // -- An auto step with a blocking concern is refused before it runs.
    click("blocked");
    const std::string blocked = relayed("blocked");
    auto blocked_result = wait_result(*service_, blocked);
    ASSERT_TRUE(blocked_result);
    EXPECT_EQ(blocked_result->body["status"], "blocked") << blocked_result->body;
    EXPECT_FALSE(fs::exists(project_ / "road-blocked.txt")) << "nothing of it ran";

    // -- A browser step opens a page of the dev service in the agent browser; the next reads it.
    click("browser");
    const std::string opened = relayed("browser-open");
    auto open_result = wait_result(*service_, opened, 90s);
    ASSERT_TRUE(open_result) << program.output();
    EXPECT_EQ(open_result->body["status"], "done") << open_result->body;
    const std::string read = relayed("browser-read");
    auto read_result = wait_result(*service_, read, 90s);
    ASSERT_TRUE(read_result) << program.output();
    EXPECT_EQ(read_result->body["status"], "done") << read_result->body;
    EXPECT_NE(read_result->body["output"].get<std::string>().find("The agent browser read this sentence."),
              std::string::npos)
        << read_result->body;
    // After a reading the window is titled with the page's title.
    XWindowId agent_browser = testing::wait_for_window_utf8("Road test reading \xE2\x80\x94 Vanto AI Browser", 30s);
    ASSERT_NE(agent_browser, 0u) << program.output();
    testing::save_screenshot(agent_browser, "road-agent-browser");
    // The person closes it; it lay over the main window, whose buttons come next.
    x.request_close(agent_browser);
    EXPECT_TRUE(eventually([&] { return testing::find_window_utf8("Road test reading \xE2\x80\x94 Vanto AI Browser") == 0; },
                           30s))
        << "closing the agent browser destroys it";

    // -- A running step stopped from the web app page: its whole process tree ends.
    click("long");
    const std::string long_step = relayed("long");
    ASSERT_TRUE(eventually([&] {
        return !testing::processes_matching("sleep 611").empty() && !testing::processes_matching("sleep 612").empty();
    }, 60s)) << program.output();
    testing::save_screenshot(main_, "road-long-step");
    click("stop");
    ASSERT_TRUE(testing::wait_page_report(*service_, "stopped"));
    EXPECT_TRUE(eventually([&] {
        return testing::processes_matching("sleep 611").empty() && testing::processes_matching("sleep 612").empty();
    }, 30s)) << "the step's processes are gone";
    auto long_result = wait_result(*service_, long_step);
    ASSERT_TRUE(long_result);
    EXPECT_EQ(long_result->body["status"], "cancelled") << long_result->body;

    testing::save_screenshot(0, "road-screen");
}

}  // namespace
}  // namespace vanto_ai
