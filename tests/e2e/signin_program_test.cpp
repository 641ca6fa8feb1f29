// The real vanto-ai signs the computer in when the web app asks it to prepare
// the device: the sign-in window shows the dev service's start page, the
// callback's code is exchanged, the token lands sealed in device-token and
// the window goes. Started again, the program reads that token (off its main
// thread) and prepares the device without a window.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/agent.h"
#include "fixtures/devservice/devservice.h"
#include "platform/os/protect.h"
#include "program_harness.h"
#include "x11_person.h"

namespace vanto_ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kTitle = "Sign in \u2014 Vanto AI";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(SigninProgram, PrepareSignsInThroughTheWindowAndTheTokenOutlivesARestart) {
    devservice::Options options;
    options.control_api = true;
    options.root_page = "signin/web.html";
    devservice::DevService service(options);
    ASSERT_TRUE(service.start().ok());
    devservice::StartPage page;
    page.delay = 5000ms;
    page.account.session = 77;
    page.account.email = "ada@example.com";
    service.set_start_page(page);

    auto home = testing::make_program_home("SigninProgram");
    X11Person x;
    ASSERT_TRUE(x.ok());
    std::string token;
    {
        testing::ProgramProcess program(home, testing::devservice_env(service));
        ASSERT_TRUE(program.started());
        auto before = testing::wait_page_report(service, "before");
        ASSERT_TRUE(before) << program.output();
        EXPECT_EQ((*before)["v"]["linked"], false) << *before;

        XWindowId window = x.wait_for(kTitle, 60s);
        ASSERT_NE(window, 0u) << program.output();
        ASSERT_TRUE(testing::eventually([&] { return x.viewable(window); }, 20s)) << "the window is shown";
        std::this_thread::sleep_for(1s);
        testing::save_screenshot(window, "signin-program-window");

        auto prepared = testing::wait_page_report(service, "prepared");
        ASSERT_TRUE(prepared) << program.output();
        EXPECT_EQ((*prepared)["v"], json::parse(R"({"mode":"auto","session":77,"platform":"linux"})")) << *prepared;
        auto after = testing::wait_page_report(service, "after");
        ASSERT_TRUE(after);
        EXPECT_EQ((*after)["v"]["linked"], true);
        EXPECT_TRUE(testing::eventually([&] { return x.find(kTitle) == 0; })) << "the window is gone";

        token = agent::read_device_token(home.data_dir).value_or("");
        ASSERT_FALSE(token.empty()) << "the token reads back through the keyring";
        EXPECT_TRUE(service.token_accepted(token));
        const std::string bytes = read_file(home.data_dir / "device-token");
        EXPECT_EQ(bytes.rfind(os::kProtectedMagic, 0), 0u);
        EXPECT_EQ(bytes.find(token), std::string::npos) << "the file's bytes do not hold the token";
        EXPECT_NE(program.output().find("[vanto-ai] this computer is signed in"), std::string::npos)
            << program.output();
    }

    // -- Started again: the stored token signs the device in, no window opens.
    service.clear_requests();
    service.set_start_page(devservice::StartPage{});
    {
        testing::ProgramProcess program(home, testing::devservice_env(service));
        ASSERT_TRUE(program.started());
        auto prepared = testing::wait_page_report(service, "prepared");
        ASSERT_TRUE(prepared) << program.output();
        EXPECT_EQ((*prepared)["v"]["session"], 77) << *prepared;
        EXPECT_TRUE(service.requests_to(devservice::Endpoint::AuthStart).empty()) << "no sign-in window";
        EXPECT_TRUE(service.requests_to(devservice::Endpoint::Token).empty());
        EXPECT_EQ(x.find(kTitle), 0u);
        EXPECT_TRUE(testing::eventually([&] { return !service.requests_to(devservice::Endpoint::Calls).empty(); }))
            << "the first sync goes out with the stored token";
    }
}

}  // namespace
}  // namespace vanto_ai
