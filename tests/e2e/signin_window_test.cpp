// The sign-in on a real window of the GTK shell, against the dev service and
// the desktop session's keyring: the window is built hidden on the start page,
// shown after 1.5 s, the page's script sends it to the callback, which the
// navigation handler catches and never loads; the code is exchanged, the
// token is sealed into device-token through the keyring and the window goes.
// The callback also comes as a server redirect. Then bad input from the page:
// a redirect to another site, a callback with broken escapes and a 1 MB code,
// each ending in a clear text and no token.
//
// The Agent reaches the shell through a recording stand-in, which notes every
// navigation decision and every finished page load of the windows it builds.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/signin.h"
#include "fixtures/devservice/devservice.h"
#include "platform/gtk/gtk_app.h"
#include "platform/os/protect.h"
#include "driven_app.h"
#include "support/paths.h"
#include "x11_person.h"

namespace vanto_ai {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kTitle(agent::kSignInWindowTitle);
const std::string kLabel(agent::kSignInWindowLabel);

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A screenshot that shows more than one colour: the page has painted.
bool screenshot(XWindowId w, const std::string& name, std::chrono::milliseconds limit) {
    auto path = testing::test_output_dir() / ("signin-" + name + ".png");
    const std::string take = "import -window " + std::to_string(w) + " '" + path.string() + "' 2>/dev/null";
    const std::string painted = "test \"$(convert '" + path.string() + "' -format '%k' info: 2>/dev/null)\" -gt 1";
    return eventually([&] { return std::system(take.c_str()) == 0 && std::system(painted.c_str()) == 0; }, limit);
}

// What the windows built through the recorder went through.
struct Trail {
    std::mutex lock;
    std::vector<std::pair<std::string, bool>> navigations;  // url, allowed
    std::vector<std::string> loads;
    std::chrono::steady_clock::time_point built;

    void clear() {
        std::lock_guard g(lock);
        navigations.clear();
        loads.clear();
    }
    std::vector<std::pair<std::string, bool>> navigations_copy() {
        std::lock_guard g(lock);
        return navigations;
    }
    std::vector<std::string> loads_copy() {
        std::lock_guard g(lock);
        return loads;
    }
};

// The shell as the Agent sees it, with the windows' handlers wrapped.
class RecordingShell final : public shell::AppBackend {
public:
    RecordingShell(shell::AppHandle real, std::shared_ptr<Trail> trail)
        : AppBackend(nullptr, shell::PermissionAuthority()), real_(std::move(real)), trail_(std::move(trail)) {}
    int run() override { return 0; }
    bool is_main_thread() const override { return real_.is_main_thread(); }
    std::optional<shell::WindowHandle> get_window(std::string_view label) override { return real_.get_window(label); }
    Result<shell::WindowHandle> build_window(shell::WindowConfig config) override {
        auto decide = std::move(config.on_navigation);
        config.on_navigation = [trail = trail_, decide](const std::string& url) {
            const bool allowed = !decide || decide(url);
            std::lock_guard g(trail->lock);
            trail->navigations.emplace_back(url, allowed);
            return allowed;
        };
        config.on_page_load = [trail = trail_](const std::string& url) {
            std::lock_guard g(trail->lock);
            trail->loads.push_back(url);
        };
        {
            std::lock_guard g(trail_->lock);
            trail_->built = std::chrono::steady_clock::now();
        }
        return real_.build_window(std::move(config));
    }
    Status<> run_on_main_thread(std::function<void()> task) override { return real_.run_on_main_thread(std::move(task)); }
    void exit(int code) override { real_.exit(code); }
    void restart() override {}
    void show_message_dialog(shell::MessageDialog dialog, shell::MessageAnswer on_answer) override {
        real_.show_message_dialog(std::move(dialog), std::move(on_answer));
    }
    Result<std::optional<fs::path>> pick_folder(shell::FolderDialog dialog) override {
        return real_.pick_folder(std::move(dialog));
    }
    Status<> open_url(std::string_view url) override { return real_.open_url(url); }

private:
    shell::AppHandle real_;
    std::shared_ptr<Trail> trail_;
};

class SigninWindowE2E : public ::testing::Test {
protected:
    void SetUp() override {
        devservice::Options options;
        options.control_api = true;
        service = std::make_unique<devservice::DevService>(options);
        ASSERT_TRUE(service->start().ok());
        elsewhere.Get("/.*", [this](const httplib::Request&, httplib::Response& res) {
            ++elsewhere_requests;
            res.set_content("<!doctype html><title>Elsewhere</title><h1>Another site</h1>", "text/html");
        });
        elsewhere_port = elsewhere.bind_to_any_port("127.0.0.1");
        ASSERT_GT(elsewhere_port, 0);
        elsewhere_thread = std::thread([this] { elsewhere.listen_after_bind(); });
        data_dir = testing::test_output_dir() / "signin-window-data";
        fs::remove_all(data_dir);
        fs::create_directories(data_dir);
    }
    void TearDown() override {
        elsewhere.stop();
        if (elsewhere_thread.joinable()) elsewhere_thread.join();
        service->stop();
    }

    void drive(const shell::AppHandle& app);

    std::unique_ptr<devservice::DevService> service;
    httplib::Server elsewhere;
    int elsewhere_port = 0;
    std::atomic<int> elsewhere_requests{0};
    std::thread elsewhere_thread;
    fs::path data_dir;
    std::shared_ptr<Trail> trail = std::make_shared<Trail>();
};

void SigninWindowE2E::drive(const shell::AppHandle& app) {
    X11Person x;
    ASSERT_TRUE(x.ok());
    auto recorder = std::make_shared<RecordingShell>(app, trail);
    const Endpoints endpoints{*url::parse(service->base_url()),
                              *url::parse("http://localhost:" + std::to_string(service->port()) + "/")};
    auto [sender, receiver] = agent::make_channel<agent::AgentMessage>();
    auto agent = std::make_shared<agent::Agent>(shell::AppHandle(recorder), std::move(sender),
                                                std::make_shared<const Endpoints>(endpoints), data_dir,
                                                agent::AgentInner{});
    const std::string start_url = agent::signin_start_url(endpoints);

    // -- The sign-in as the program makes it, with the program's waits.
    devservice::StartPage page;
    // The window must have been shown, and painted, before the callback comes;
    // on a busy machine the first paint alone can take several seconds.
    page.delay = 15000ms;
    page.account.session = 31;
    service->set_start_page(page);
    auto prepared = std::async(std::launch::async, [&] { return agent::prepare_device(*agent, 1, std::nullopt); });

    ASSERT_TRUE(eventually([&] { return app.get_window(kLabel).has_value(); })) << "no sign-in window";
    std::optional<std::chrono::steady_clock::duration> first_viewable;
    XWindowId window = 0;
    while (prepared.wait_for(50ms) != std::future_status::ready) {
        if (!window) window = x.find(kTitle);
        if (window && !first_viewable && x.viewable(window)) {
            std::lock_guard g(trail->lock);
            first_viewable = std::chrono::steady_clock::now() - trail->built;
            break;
        }
    }
    ASSERT_TRUE(first_viewable.has_value()) << "the window was never shown";
    EXPECT_GT(*first_viewable, 1500ms) << "built hidden, shown once the wait is over 1.5 s";
    EXPECT_TRUE(screenshot(window, "window", 10s)) << "no screenshot of the painted page";
    int w = 0, h = 0;
    x.size(window, w, h);
    EXPECT_EQ(w, 520);
    EXPECT_EQ(h, 680);

    ASSERT_EQ(prepared.wait_for(30s), std::future_status::ready);
    auto result = prepared.get();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->mode, "auto");
    EXPECT_EQ(result->session, 31);

    const auto codes = service->issued_codes();
    ASSERT_EQ(codes.size(), 1u);
    const std::string callback = "zuruziz://auth?code=" + codes[0];
    const auto navigations = trail->navigations_copy();
    ASSERT_FALSE(navigations.empty());
    EXPECT_EQ(navigations.front(), std::make_pair(start_url, true)) << "opened on the start page";
    EXPECT_NE(std::find(navigations.begin(), navigations.end(), std::make_pair(callback, false)), navigations.end())
        << "the callback reached the handler and was refused";
    const auto loads = trail->loads_copy();
    EXPECT_NE(std::find(loads.begin(), loads.end(), start_url), loads.end());
    for (const auto& loaded : loads) EXPECT_EQ(loaded.rfind("zuruziz:", 0), std::string::npos) << loaded;

    const std::string token = agent->with_inner([](agent::AgentInner& in) { return in.token.value_or(""); });
    ASSERT_FALSE(token.empty());
    EXPECT_TRUE(service->token_accepted(token));
    const std::string bytes = read_file(data_dir / "device-token");
    EXPECT_EQ(bytes.rfind(os::kProtectedMagic, 0), 0u) << "sealed through the keyring";
    EXPECT_EQ(bytes.find(token), std::string::npos);
    EXPECT_EQ(agent::read_device_token(data_dir), token);
    EXPECT_TRUE(eventually([&] { return !app.get_window(kLabel) && x.find(kTitle) == 0; })) << "the window is gone";

    agent::SigninTimings quick;
    quick.limit = 8s;

    // -- The callback as the start page's server redirect reaches the handler too.
    agent::forget_device_token(*agent);
    trail->clear();
    devservice::StartPage redirect;
    redirect.send = devservice::StartPage::Send::Redirect;
    service->set_start_page(redirect);
    {
        auto again = agent::sign_in(*agent, std::nullopt, quick);
        ASSERT_TRUE(again.ok()) << again.error();
        const std::string redirected = "zuruziz://auth?code=" + service->issued_codes().back();
        const auto seen = trail->navigations_copy();
        EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(redirected, false)), seen.end());
        EXPECT_TRUE(eventually([&] { return !app.get_window(kLabel); }));
    }

    // -- Bad input from the page, with a shorter limit: each ends in a clear
    // text, no token is saved and nothing but the start page loads.
    const std::string mb(1 << 20, 'k');
    struct Case {
        const char* name;
        devservice::StartPage::Send send;
        std::string target;
        std::vector<std::string> texts;  // acceptable endings
        std::string refused;             // a navigation the handler must have refused ("" for none)
        // A script's navigation of the top frame meets the handler only once its
        // first request is out (WebKitGTK can't tell frames apart before), so
        // that one request may reach the other site; nothing of it is shown.
        int requests_allowed = 0;
    };
    const std::string elsewhere_url = "http://localhost:" + std::to_string(elsewhere_port) + "/landing";
    const std::vector<Case> cases = {
        {"a redirect to another site", devservice::StartPage::Send::Redirect, elsewhere_url,
         {std::string(agent::kSignInTooLongText)}, elsewhere_url},
        {"a script sending it to another site", devservice::StartPage::Send::Script, elsewhere_url,
         {std::string(agent::kSignInTooLongText)}, elsewhere_url, 1},
        {"a callback with broken escapes", devservice::StartPage::Send::Script, "zuruziz://auth?code=%zz%E2%82",
         {"This sign-in code is not valid. (HTTP 400)"}, "zuruziz://auth?code=%zz%E2%82"},
        // The engine may pass a 1 MB address on or drop it: a refused code or no code at all.
        {"a code of 1 MB", devservice::StartPage::Send::Script, "zuruziz://auth?code=" + mb,
         {"This sign-in code is not valid. (HTTP 400)", std::string(agent::kSignInTooLongText)}, ""},
    };
    for (const auto& c : cases) {
        const int asked_before = elsewhere_requests.load();
        agent::forget_device_token(*agent);
        trail->clear();
        devservice::StartPage bad;
        bad.send = c.send;
        bad.delay = 200ms;
        service->set_start_page(bad);
        service->set_start_redirect(c.target);
        auto ended = agent::sign_in(*agent, std::nullopt, quick);
        ASSERT_FALSE(ended.ok()) << c.name;
        std::cout << c.name << ": " << ended.error() << "\n";
        EXPECT_NE(std::find(c.texts.begin(), c.texts.end(), ended.error()), c.texts.end())
            << c.name << ": " << ended.error();
        EXPECT_FALSE(agent->with_inner([](agent::AgentInner& in) { return in.token.has_value(); })) << c.name;
        EXPECT_FALSE(fs::exists(data_dir / "device-token")) << c.name;
        const auto seen = trail->navigations_copy();
        if (!c.refused.empty()) {
            EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(c.refused, false)), seen.end())
                << c.name << ": the handler refused it";
        }
        // A load refused on its way ends with no address at all.
        for (const auto& loaded : trail->loads_copy())
            EXPECT_TRUE(loaded == start_url || loaded.empty()) << c.name << ": " << loaded;
        EXPECT_LE(elsewhere_requests.load() - asked_before, c.requests_allowed) << c.name << ": the other site was asked";
        EXPECT_TRUE(eventually([&] { return !app.get_window(kLabel); })) << c.name << ": the window is gone";
    }
}

TEST_F(SigninWindowE2E, SignsInThroughTheWindowAndRefusesBadInput) {
    shell::AppBuilder builder;
    run_driven_app(
        std::move(builder), [&](const shell::AppHandle& app) { drive(app); },
        [](const shell::AppHandle& app) -> Status<> {
            // A small visible window keeps the event loop running between sign-in windows.
            shell::WindowConfig keeper;
            keeper.label = "keeper";
            keeper.content = shell::WindowContent::external("about:blank");
            keeper.inner_size = shell::Size{200, 120};
            keeper.focused = false;
            if (auto built = app.build_window(keeper); !built) return make_error(built.error());
            return ok_status();
        });
}

}  // namespace
}  // namespace vanto_ai
