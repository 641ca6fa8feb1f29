// The real vanto-ai as the application host: page calls are dispatched in the
// order the pages sent them, and a foreign frame can't put its blob: page in
// the main window.
#include <gtest/gtest.h>

#include "fixtures/devservice/devservice.h"
#include "program_harness.h"
#include "support/paths.h"
#include "x11_person.h"

namespace vanto_ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;

std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

TEST(ProgramHost, PageCallsAreDispatchedInTheOrderTheyCame) {
    devservice::Options options;
    options.root_page = "program/order.html";
    devservice::DevService service(options);
    ASSERT_TRUE(service.start().ok());
    auto home = testing::make_program_home(test_name());
    testing::ProgramProcess program(home, testing::devservice_env(service));
    ASSERT_TRUE(program.started());
    auto order = testing::wait_page_report(service, "order", 180s);
    ASSERT_TRUE(order) << program.output() << testing::page_report(service, "error").value_or(json()).dump();
    EXPECT_EQ((*order)["failed"], json::array()) << order->dump().substr(0, 2000);
    EXPECT_EQ((*order)["wrong"], json::array())
        << "two mode changes sent back to back end in the second, in each of " << (*order)["rounds"] << " rounds: "
        << (*order)["wrong"].dump().substr(0, 2000);
    EXPECT_EQ((*order)["overtaken"], json::array())
        << "a state read never overtakes the mode change padded with 8 MB before it: " << (*order)["overtaken"].dump();
}

TEST(ProgramHost, AForeignFrameCannotPutItsBlobPageInTheMainWindow) {
    devservice::Options options;
    options.root_page = "program/blob.html";
    devservice::DevService service(options);
    ASSERT_TRUE(service.start().ok());
    auto home = testing::make_program_home(test_name());
    testing::ProgramProcess program(home, testing::devservice_env(service));
    ASSERT_TRUE(program.started());
    X11Person x;
    ASSERT_TRUE(x.ok());
    XWindowId main = x.wait_for("Vanto AI", 60s);
    ASSERT_NE(main, 0u) << program.output();
    auto ready = testing::wait_page_report(service, "blob-ready");
    ASSERT_TRUE(ready) << program.output();
    EXPECT_EQ((*ready)["origin"], "http://localhost:" + std::to_string(service.port())) << "a frame of another origin";

    // One real click in the frame gives it the activation it needs to send the window elsewhere.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(x.click(main, 640, 420));
    auto clicked = testing::wait_page_report(service, "blob-clicked");
    ASSERT_TRUE(clicked) << "the click reached the frame";
    EXPECT_EQ((*clicked)["url"].get<std::string>().rfind("blob:http://localhost:", 0), 0u) << *clicked;

    auto top = testing::wait_page_report(service, "blob-top", 30s);
    testing::save_screenshot(main, "program-host-blob");
    ASSERT_TRUE(top) << "the web app's page was replaced";
    EXPECT_EQ((*top)["href"], service.base_url());
    EXPECT_FALSE(testing::page_report(service, "blob-shown")) << "the frame's blob: page never loaded";
    EXPECT_TRUE(home.links().empty()) << "a blob: address is never handed to the desktop";
}

}  // namespace
}  // namespace vanto_ai
