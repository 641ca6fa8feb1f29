// label: tsan
// The shell API through its test fake: the bridge's order of checks, window
// events, dialogs and the thread rules callers rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/shell/application.h"
#include "platform/url/url.h"
#include "support/fake_shell.h"

namespace vanto_ai::testing {
namespace {

using shell::AppBuilder;
using shell::Capability;
using shell::Permission;

// Builds a FakeShell from the builder; a failed create is recorded as a test failure and gives
// nullptr, so every test here needs create to succeed before it uses the pointer.
std::shared_ptr<FakeShell> make_shell(AppBuilder builder) {
    auto shell = FakeShell::create(std::move(builder));
    EXPECT_TRUE(shell.ok());
    return shell.ok() ? shell.value() : nullptr;
}

// A window config with the given label showing an embedded page, index.html unless another is
// named; every other field keeps WindowConfig's defaults, which is why one test sets visible
// itself.
shell::WindowConfig window(std::string label, std::string page = "index.html") {
    shell::WindowConfig config;
    config.label = std::move(label);
    config.content = shell::WindowContent::embedded(std::move(page));
    return config;
}

// The permission lets approval_current and approval_unknown through, and the capability grants it
// to the window labelled "approval" only, so the same command from any other window is refused by
// the ACL.
AppBuilder approval_app() {
    AppBuilder b;
    b.permissions({{"allow-approval-commands", {"approval_current", "approval_unknown"}, {}}});
    b.capabilities({{"approval", {"approval"}, true, {}, {"allow-approval-commands"}}});
    return b;
}

// Three outcomes of one path: the granted window reaches the handler, a window the capability
// doesn't name gets the ACL refusal, and a granted command the handler declines is reported as not
// found.
TEST(ShellFake, PageCallsPassTheCheckThenTheHandler) {
    if (!url::parse("https://example.com/")) GTEST_SKIP() << "the URL parser is not built in yet";
    auto b = approval_app();
    std::atomic<bool> on_main{false};
    std::string seen_label;
    b.invoke_handler([&](shell::InvokeRequest& req) {
        // Returning false leaves the call unhandled, which the fake turns into the "Command … not
        // found" answer checked for approval_unknown below.
        if (req.command != "approval_current") return false;
        on_main = req.app.is_main_thread();
        seen_label = req.window.label();
        // Answered later from another thread, as task commands do.
        std::thread([r = req.resolver, args = req.args] { r.resolve(args["x"]); }).detach();
        return true;
    });
    auto fake = make_shell(std::move(b));
    ASSERT_TRUE(fake->handle().build_window(window("approval", "approval.html")).ok());
    ASSERT_TRUE(fake->handle().build_window(window("main")).ok());

    // The arguments {x: 7} come back as the value only because the detached thread resolves with
    // args["x"]; invoke still returns the answer although the handler returned before it was
    // given.
    auto ok = fake->invoke("approval", "vanto-ai://localhost", "approval_current", {{"x", 7}});
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->resolved);
    EXPECT_EQ(ok->value, 7);
    EXPECT_TRUE(on_main);
    EXPECT_EQ(seen_label, "approval");

    // The handler checks only the command name, so the refusal here comes from the capability
    // naming only "approval".
    auto refused = fake->invoke("main", "vanto-ai://localhost", "approval_current");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->resolved);
    EXPECT_EQ(refused->value, "Command approval_current not allowed by ACL");

    auto unknown = fake->invoke("approval", "vanto-ai://localhost", "approval_unknown");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->value, "Command approval_unknown not found");
}

// The handler claims the call but drops its resolver, and the fake reports the call as not
// resolved instead of leaving it open.
TEST(ShellFake, AnUnansweredCallIsRejectedWhenDropped) {
    if (!url::parse("https://example.com/")) GTEST_SKIP() << "the URL parser is not built in yet";
    auto b = approval_app();
    b.invoke_handler([](shell::InvokeRequest&) { return true; });  // takes it, never answers
    auto fake = make_shell(std::move(b));
    ASSERT_TRUE(fake->handle().build_window(window("approval")).ok());
    auto out = fake->invoke("approval", "vanto-ai://localhost", "approval_current");
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->resolved);
}

// A setup hook that returns an error makes start fail, sets exit code 101 and wraps the hook's
// message in the shell's setup-failure text.
TEST(ShellFake, SetupFailureEndsWith101AndTheShellText) {
    AppBuilder b;
    b.setup([](const shell::AppHandle&) -> Status<> { return make_error("no data folder"); });
    auto fake = make_shell(std::move(b));
    EXPECT_FALSE(fake->start().ok());
    EXPECT_EQ(fake->exit_code(), 101);
    EXPECT_EQ(fake->setup_failure(), "Failed to setup app: error encountered during setup hook: no data folder");
}

// State goes in through the builder; once built, a second emplace of the same type is refused and
// the first value stays, and a copy of the handle on another thread reads that same 4. A type
// never stored reads as nullptr.
TEST(ShellFake, StateIsPutOnceAndSharedAcrossThreads) {
    AppBuilder b;
    EXPECT_TRUE(b.state().emplace<int>(4));
    auto fake = make_shell(std::move(b));
    auto app = fake->handle();
    EXPECT_FALSE(app.state().emplace<int>(5));
    std::thread([app] { EXPECT_EQ(*app.state().get<int>(), 4); }).join();
    EXPECT_EQ(app.state().get<double>(), nullptr);
}

// For "approval" the handler vetoes the close and hides the window instead, so the close request
// returns false and the window stays, unseen; "other" is not vetoed and is gone from the handle's
// look-up.
TEST(ShellFake, PreventedCloseKeepsTheWindow) {
    AppBuilder b;
    b.on_window_event([](const shell::WindowHandle& w, shell::WindowEvent& e) {
        if (w.label() == "approval" && e.kind() == shell::WindowEventKind::CloseRequested) {
            e.prevent_close();
            (void)w.hide();
        }
    });
    auto fake = make_shell(std::move(b));
    auto app = fake->handle();
    ASSERT_TRUE(app.build_window(window("approval")).ok());
    ASSERT_TRUE(app.build_window(window("other")).ok());
    // A second window with a label already in use is refused.
    EXPECT_FALSE(app.build_window(window("other")).ok());  // labels are unique

    EXPECT_FALSE(fake->simulate_close_request("approval"));
    EXPECT_TRUE(app.get_window("approval"));
    EXPECT_FALSE(fake->window("approval")->visible());

    EXPECT_TRUE(fake->simulate_close_request("other"));
    EXPECT_FALSE(app.get_window("other"));
    // The fake still hands back the closed window's record, but requests through it fail.
    EXPECT_FALSE(fake->window("other")->show().ok());  // requests to a gone window fail
}

// Closing "other" leaves "main" on the screen, so the loop keeps going; closing "main" leaves only
// the hidden "approval", and run returns 0. After that, building a window fails with the
// ended-loop message.
TEST(ShellFake, TheLoopEndsWhenNoVisibleWindowRemains) {
    auto fake = make_shell(AppBuilder{});
    auto app = fake->handle();
    ASSERT_TRUE(app.build_window(window("main")).ok());
    auto hidden = window("approval");
    hidden.visible = false;
    ASSERT_TRUE(app.build_window(hidden).ok());
    ASSERT_TRUE(app.build_window(window("other")).ok());
    // run blocks, so it goes to another thread while this one drives close requests; the loop
    // below waits until it has started, so the closes reach a running loop.
    auto code = std::async(std::launch::async, [&] { return fake->run(); });
    while (!fake->running()) std::this_thread::yield();

    EXPECT_TRUE(fake->simulate_close_request("other"));
    // exit_code holds no code while the loop still runs.
    EXPECT_FALSE(fake->exit_code()) << "the main window is still on the screen";
    EXPECT_TRUE(fake->simulate_close_request("main"));
    ASSERT_EQ(code.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a hidden window does not keep the program going";
    EXPECT_EQ(code.get(), 0);

    auto late = app.build_window(window("late"));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), "the window can't be built: the application's event loop has ended");
}

// A hide counts like a close: once "main" is closed, hiding "approval" leaves nothing visible and
// ends the loop with 0.
TEST(ShellFake, AHideThatLeavesNothingOnTheScreenEndsTheLoop) {
    auto fake = make_shell(AppBuilder{});
    auto app = fake->handle();
    ASSERT_TRUE(app.build_window(window("main")).ok());
    ASSERT_TRUE(app.build_window(window("approval")).ok());
    auto code = std::async(std::launch::async, [&] { return fake->run(); });
    while (!fake->running()) std::this_thread::yield();

    EXPECT_TRUE(fake->simulate_close_request("main"));
    // drain lets the close's queued work finish, so the exit-code check sees its outcome.
    fake->drain();
    EXPECT_FALSE(fake->exit_code()) << "the approval window is still on the screen";
    ASSERT_TRUE(app.get_window("approval")->hide().ok());
    ASSERT_EQ(code.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "nothing is left on the screen";
    EXPECT_EQ(code.get(), 0);
}

TEST(ShellFake, OnlyWindowsACapabilityNamesGetTheBridge) {
    if (!url::parse("https://example.com/")) GTEST_SKIP() << "the URL parser is not built in yet";
    auto b = approval_app();
    b.invoke_handler([](shell::InvokeRequest& req) {
        req.resolver.resolve(true);
        return true;
    });
    auto fake = make_shell(std::move(b));
    auto app = fake->handle();
    ASSERT_TRUE(app.build_window(window("browser")).ok());
    // As setup does: a runtime capability added before the window it names is built.
    ASSERT_TRUE(app.add_capability({"page", {"main"}, false, {"https://web.example/*"},
                                    {"allow-approval-commands"}}).ok());
    ASSERT_TRUE(app.build_window(window("main")).ok());
    ASSERT_TRUE(app.build_window(window("approval", "approval.html")).ok());
    EXPECT_TRUE(fake->window("main")->has_bridge());
    EXPECT_TRUE(fake->window("approval")->has_bridge());
    EXPECT_FALSE(fake->window("browser")->has_bridge());

    auto main = fake->invoke("main", "https://web.example", "approval_current");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->resolved);
    auto browser = fake->invoke("browser", "https://web.example", "approval_current");
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->value, "Command approval_current not allowed by ACL");
}

// The dialog's answer is delivered once and off the main thread; a second answer to the same
// dialog is refused. pick_folder returns the set answer when called from a test thread but fails
// when run on the main thread.
TEST(ShellFake, DialogAnswersArriveOffTheMainThreadAndFoldersBlockOnlyOthers) {
    auto fake = make_shell(AppBuilder{});
    auto app = fake->handle();
    std::atomic<int> answer{-1};
    std::atomic<bool> answered_on_main{true};
    app.show_message_dialog({"Update ready", "text", shell::MessageKind::Info, "Restart Now", "Later"},
                            [&, app](bool yes) {
                                answered_on_main = app.is_main_thread();
                                answer = yes;
                            });
    ASSERT_TRUE(fake->wait_for_dialogs(1));
    EXPECT_EQ(fake->dialogs()[0].dialog.cancel_label, "Later");
    EXPECT_TRUE(fake->answer_dialog(0, true));
    EXPECT_EQ(answer, 1);
    EXPECT_FALSE(answered_on_main);
    EXPECT_FALSE(fake->answer_dialog(0, false));  // answered once only

    fake->set_folder_answer("/tmp/project");
    auto picked = app.pick_folder();
    ASSERT_TRUE(picked.ok());
    EXPECT_EQ(*picked.value(), "/tmp/project");
    // Starts as a success holding no folder, so the failure checked afterwards can only come from
    // the call made on the main thread.
    Result<std::optional<std::filesystem::path>> on_main = std::optional<std::filesystem::path>{};
    fake->run_on_main_and_wait([&] { on_main = app.pick_folder(); });
    EXPECT_FALSE(on_main.ok());
}

// Only https and mailto links go to the opener, mailto matched without regard to case; file, tel
// and javascript are refused and not recorded, leaving exactly 2 opened.
TEST(ShellFake, LinkOpenerTakesWebAndMailLinksOnly) {
    auto fake = make_shell(AppBuilder{});
    auto app = fake->handle();
    EXPECT_TRUE(app.open_url("https://example.com/a").ok());
    EXPECT_TRUE(app.open_url("MAILTO:someone@example.com").ok());
    EXPECT_FALSE(app.open_url("file:///etc/passwd").ok());
    EXPECT_FALSE(app.open_url("tel:123").ok());
    EXPECT_FALSE(app.open_url("javascript:alert(1)").ok());
    EXPECT_EQ(fake->opened_urls().size(), 2u);
}

// navigate succeeds even when the on_navigation handler refuses the URL; the refusal shows only as
// the window's URL staying the same after drain.
TEST(ShellFake, NavigationRequestsPassTheHandler) {
    auto fake = make_shell(AppBuilder{});
    auto app = fake->handle();
    auto config = window("b");
    config.content = shell::WindowContent::external("https://a.example/");
    config.on_navigation = [](const std::string& u) { return u.rfind("https:", 0) == 0; };
    auto w = app.build_window(config);
    ASSERT_TRUE(w.ok());
    EXPECT_TRUE(w->navigate("file:///etc/passwd").ok());
    fake->drain();
    EXPECT_EQ(fake->window("b")->url(), "https://a.example/");
    EXPECT_TRUE(w->navigate("https://b.example/").ok());
    fake->drain();
    EXPECT_EQ(fake->window("b")->url(), "https://b.example/");
}

TEST(ShellFake, ScriptsWithoutActivationNeedAWorldOfTheirOwn) {
    // In the page's own world the page could stand in for whatever such a
    // script relies on to shed the activation, so the handle refuses it.
    auto fake = make_shell(AppBuilder{});
    auto w = fake->handle().build_window(window("b"));
    ASSERT_TRUE(w.ok());
    struct Case {
        shell::EvalOptions options;
        bool runs;
    } cases[] = {
        {{"", true}, true},
        {{"agent", true}, true},
        {{"agent", false}, true},
        {{"", false}, false},
    };
    for (const auto& c : cases) {
        // Each case gets its own script text, so finding it among the evaluated scripts shows
        // whether that case reached the window.
        const std::string script = c.options.world + (c.options.as_input ? " as input" : " quiet");
        auto queued = w->eval(script, c.options, [](Result<std::string>) {});
        EXPECT_EQ(queued.ok(), c.runs) << script;
        auto reached = fake->window("b")->evaluated_scripts();
        EXPECT_EQ(std::find(reached.begin(), reached.end(), script) != reached.end(), c.runs) << script;
        if (!c.runs) {
            EXPECT_EQ(queued.error(), "a script run without user activation needs a world of its own");
        }
    }
}

}  // namespace
}  // namespace vanto_ai::testing
