// The approval window on real windows, with the real device agent against the
// dev service, answered as a person would with the mouse and the keyboard:
// a manual step appears in the window (screenshots in the light and the dark
// colour scheme); a click or Ctrl+Enter in its first 900 ms does nothing and
// after that approves; Escape denies; "Stop task" stops the vanto; closing
// the window denies and hides it and the next request shows it again; the
// idle view follows every outcome. And who may call the two page commands:
// a remote page in the approval window, and any page of another window, can't.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "agent/agent.h"
#include "agent/approval.h"
#include "agent/setup.h"
#include "app_config.h"
#include "dispatch.h"
#include "driven_app.h"
#include "fixtures/devservice/devservice.h"
#include "page_driver.h"
#include "platform/gtk/gtk_app.h"
#include "platform/shell/application.h"
#include "platform/url/url.h"
#include "support/paths.h"
#include "window_events.h"

namespace vanto_ai {
namespace {

using e2e::eval_json;
using e2e::eventually;
using e2e::wait_value;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kToken[] = "approval-e2e-token";
const std::string kTitle(agent::kApprovalWindowTitle);
constexpr char kOnlyApprovalWindow[] = "Only the approval window can answer.";

// The page's answer to a command call made from the page, as text: the
// value's JSON or the rejection's text.
std::string page_call(const shell::WindowHandle& w, const std::string& command, const json& args) {
    std::string start = "window.__call = null; (function () { var s = window.__VANTO_SHELL__; "
                        "if (!s) { window.__call = { refused: 'no bridge' }; return true; } "
                        "s.invoke('" + command + "', " + args.dump() +
                        ").then(function (v) { window.__call = { value: JSON.stringify(v) }; }, "
                        "function (e) { window.__call = { refused: String(e) }; }); return true; })()";
    if (eval_json(w, start) != true) return "(no page)";
    json got = wait_value(w, "window.__call", 10s);
    if (got.contains("value")) return got["value"].get<std::string>();
    return got.value("refused", "(nothing)");
}

// Inputs as the page sees them: when the shown request was written, and every
// click and key press, caught before the page's own handlers.
const char* kWatch = R"JS(
window.__watch = { shown: 0, showings: 0, clicks: [], keys: [] };
new MutationObserver(function () { __watch.shown = Date.now(); __watch.showings++; })
  .observe(document.getElementById('heading'), { childList: true, characterData: true, subtree: true });
window.addEventListener('click', function (e) {
  __watch.clicks.push({ on: e.target.id || e.target.className || e.target.tagName, at: Date.now() }); }, true);
window.addEventListener('keydown', function (e) { __watch.keys.push({ key: e.key, at: Date.now() }); }, true);
true)JS";

const char* kView = R"JS(({
  idle: !document.getElementById('idle').hidden,
  request: !document.getElementById('request').hidden,
  heading: document.getElementById('heading').textContent,
  vanto: document.getElementById('vanto').textContent,
  detail: document.getElementById('detail').textContent,
  facts: Array.prototype.map.call(document.querySelectorAll('#facts > *'), function (e) { return e.textContent; }),
  approve: document.getElementById('approve').textContent,
  armed: !document.getElementById('approve').disabled
}))JS";

std::string call_id(int n) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    return id;
}

json result_body(const std::string& status, const std::string& error) {
    return json{{"status", status}, {"error", error}};
}

class ApprovalWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start().ok());
        service.add_account(devservice::Account{kToken});
        data_base = testing::test_output_dir() / "approval-window-data";
        std::filesystem::remove_all(data_base);
        std::filesystem::create_directories(data_base / "ai.vanto.desktop");
        std::ofstream(data_base / "ai.vanto.desktop" / "device-token") << kToken;
    }
    void TearDown() override { service.stop(); }

    void drive(const shell::AppHandle& app);
    void who_may_call(const shell::AppHandle& app);
    void person_answers(const shell::AppHandle& app);

    // A manual step for the vanto, taken up by the agent's next sync.
    void add_step(const std::string& id, std::int64_t vanto, const std::string& command) {
        service.add_call(json{{"id", id},
                              {"vanto", {{"id", vanto}, {"title", "Trip planning"}}},
                              {"name", "run_command"},
                              {"arguments", {{"command", command}}},
                              {"mode", "manual"},
                              {"status", "pending"}});
    }
    // The result posted for the call, reduced to its status and error; null until there is one.
    json result_of(const std::string& id) {
        for (const auto& r : service.results())
            if (r.call_id == id) return result_body(r.body["status"], r.body["error"]);
        return json();
    }
    json wait_result(const std::string& id) {
        json r;
        if (!eventually([&] { return !(r = result_of(id)).is_null(); }, 20s)) ADD_FAILURE() << "no result for " << id;
        return r;
    }
    bool waiting(const shell::AppHandle& app) {
        auto found = app.state().get<agent::Agent>();
        return found && agent::read_pending_approval(found->approvals).has_value();
    }
    // Adds the step and waits until the page shows it; the watch must be in place.
    bool show_step(const shell::WindowHandle& w, const std::string& id, std::int64_t vanto, const std::string& command) {
        int showings = eval_json(w, "__watch.showings").get<int>();
        add_step(id, vanto, command);
        return wait_value(w, "__watch.showings > " + std::to_string(showings) +
                                 " && !document.getElementById('request').hidden ? true : null") == true;
    }
    bool idle_again(const shell::WindowHandle& w) {
        return wait_value(w, std::string("(") + kView + ").idle ? true : null") == true;
    }
    bool armed(const shell::WindowHandle& w) {
        return wait_value(w, "document.getElementById('approve').disabled ? null : true", 5s) == true;
    }

    devservice::DevService service;
    std::filesystem::path data_base;
    int next_call = 1;
};

void ApprovalWindow::who_may_call(const shell::AppHandle& app) {
    const std::string page = service.base_url() + "pages/index.html";
    auto loaded = [&](const shell::WindowHandle& w) {
        return wait_value(w, "document.readyState === 'complete' && location.href === " + json(page).dump() +
                                 " ? true : null") == true;
    };

    // Another window (made first: the loop ends when the last visible window
    // goes). A capability names it, for another site, so it has the bridge.
    ASSERT_TRUE(app.add_capability({"test-main-elsewhere", {"main"}, false, {"https://elsewhere.example/*"},
                                    {"allow-approval-commands"}})
                    .ok());
    shell::WindowConfig c;
    c.label = "main";
    c.title = "Another window";
    c.content = shell::WindowContent::external(page);
    auto main = app.build_window(c);
    ASSERT_TRUE(main.ok()) << main.error();
    ASSERT_TRUE(loaded(*main));

    // A remote page in a window labelled "approval": refused by the permission check.
    {
        shell::WindowConfig remote;
        remote.label = "approval";
        remote.title = "Remote page in the approval window";
        remote.content = shell::WindowContent::external(page);
        auto w = app.build_window(remote);
        ASSERT_TRUE(w.ok()) << w.error();
        ASSERT_TRUE(loaded(*w));
        for (auto [command, args] : {std::pair{"approval_current", json::object()},
                                     std::pair{"approval_decide", json{{"id", "x"}, {"decision", "approve"}}}}) {
            std::string answer = page_call(*w, command, args);
            EXPECT_TRUE(answer == shell::not_allowed_text(command) || answer == "no bridge") << command << ": " << answer;
        }
        ASSERT_TRUE(w->destroy().ok());
        ASSERT_TRUE(eventually([&] { return !app.get_window("approval"); }));
    }

    // Another window: refused by the permission check; and with a grant that
    // lets the call through, by the command's own label test, before anything else.
    EXPECT_EQ(page_call(*main, "approval_current", json::object()), shell::not_allowed_text("approval_current"));
    EXPECT_EQ(page_call(*main, "approval_decide", json{{"id", "x"}, {"decision", "approve"}}),
              shell::not_allowed_text("approval_decide"));
    auto origin = url::parse(service.base_url());
    ASSERT_TRUE(origin);
    ASSERT_TRUE(app.add_capability({"test-main-approval", {"main"}, false, {origin->origin().serialize() + "/*"},
                                    {"allow-approval-commands"}})
                    .ok());
    EXPECT_EQ(page_call(*main, "approval_current", json::object()), kOnlyApprovalWindow);
    EXPECT_EQ(page_call(*main, "approval_decide", json{{"id", "x"}, {"decision", "approve"}}), kOnlyApprovalWindow);
    EXPECT_EQ(page_call(*main, "approval_decide", json{{"id", "x"}, {"decision", "maybe"}}), kOnlyApprovalWindow)
        << "the label test comes before the decision's";
}

void ApprovalWindow::person_answers(const shell::AppHandle& app) {
    X11Person x;
    ASSERT_TRUE(x.ok());

    // -- A manual step appears; the service keeps it waiting across re-reads.
    std::string first = call_id(next_call++);
    add_step(first, 1, "echo first");
    XWindowId xw = x.wait_for(kTitle, 20s);
    ASSERT_NE(xw, 0u) << "the approval window opens";
    auto window = app.get_window("approval");
    ASSERT_TRUE(window);
    shell::WindowHandle w = *window;
    json view = wait_value(w, std::string("(") + kView + ").request && (" + kView + ").armed ? " + kView + " : null");
    EXPECT_EQ(view["heading"], "Vanto AI wants to run a command in the shell");
    EXPECT_EQ(view["vanto"], "In “Trip planning”");
    EXPECT_EQ(view["detail"], "echo first");
    EXPECT_EQ(view["approve"], "Run");
    ASSERT_EQ(view["facts"].size(), 4u) << view;
    EXPECT_EQ(view["facts"][2], "Stops after");
    EXPECT_EQ(view["facts"][3], "120 seconds");
    int width = 0, height = 0;
    x.size(xw, width, height);
    EXPECT_EQ(width, 560);
    EXPECT_EQ(height, 520);
    XWindowId main = x.find("Another window");
    EXPECT_TRUE(main != 0 && eventually([&] { return x.urgent(main); })) << "the main window asks for attention";
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(e2e::screenshot(xw, "approval-window-light"));
    e2e::prefer_dark(app, true);
    EXPECT_EQ(wait_value(w, "matchMedia('(prefers-color-scheme: dark)').matches || null"), true);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(e2e::screenshot(xw, "approval-window-dark"));
    e2e::prefer_dark(app, false);
    ASSERT_TRUE(eventually([&] {
        int reads = 0;
        for (const auto& r : service.requests_to(devservice::Endpoint::Call)) reads += r.path.find(first) != std::string::npos;
        return reads >= 2;
    }, 15s)) << "the call was read again during the wait";
    EXPECT_TRUE(waiting(app)) << "and still waits: the service keeps it awaiting approval";

    // -- Escape denies.
    ASSERT_TRUE(e2e::press(xw, "Escape"));
    EXPECT_EQ(wait_result(first), result_body("denied", "You declined this step."));
    EXPECT_TRUE(eventually([&] { return !x.viewable(xw); })) << "hidden after the outcome";
    EXPECT_TRUE(idle_again(w));
    ASSERT_EQ(eval_json(w, kWatch), true);

    // -- A click and a Ctrl+Enter in the first 900 ms do nothing; after that they approve.
    //    The page's own record of the input tells whether it came in time to
    //    test that (a loaded machine may be slower), and a new step is tried if not.
    enum class Seen { InTime, TooLate, TakenEarly };
    struct Early {
        const char* what;
        std::function<void(XWindowId)> act;
        std::function<Seen(const json& watch)> judge;
    };
    const std::vector<Early> early = {
        {"click",
         [&](XWindowId win) {
             e2e::click_element(w, win, "approve");
             e2e::click_at(win, 8, 8);  // the page itself: shows that the first click was taken in
         },
         [](const json& watch) {
             // A disabled button takes no click: then only the page's click is seen.
             for (const auto& c : watch["clicks"])
                 if (c["on"] == "approve")
                     return c["at"].get<double>() - watch["shown"].get<double>() < 800 ? Seen::TakenEarly
                                                                                        : Seen::TooLate;
             return Seen::InTime;
         }},
        {"Ctrl+Enter", [](XWindowId win) { e2e::press(win, "ctrl+Return"); },
         [](const json& watch) {
             return watch["keys"][0]["at"].get<double>() - watch["shown"].get<double>() < 800 ? Seen::InTime
                                                                                              : Seen::TooLate;
         }},
    };
    for (const auto& e : early) {
        SCOPED_TRACE(e.what);
        bool tested = false, judged = false;
        for (int attempt = 0; attempt < 4 && !tested; ++attempt) {
            std::string id = call_id(next_call++);
            eval_json(w, "__watch.clicks = []; __watch.keys = []; true");
            ASSERT_TRUE(show_step(w, id, 2, "echo approved"));
            e.act(xw);
            json watch = wait_value(w, "__watch.clicks.length || __watch.keys.length ? __watch : null", 10s);
            ASSERT_TRUE(watch.is_object());
            Seen seen = e.judge(watch);
            judged = seen != Seen::TooLate;
            EXPECT_NE(seen, Seen::TakenEarly) << "the approve button took a click in its first 800 ms: " << watch;
            if (seen == Seen::TakenEarly) break;
            if (seen == Seen::TooLate) {  // end the step, try anew
                if (result_of(id).is_null()) {
                    ASSERT_TRUE(armed(w));
                    e2e::press(xw, "Escape");
                }
                wait_result(id);
                continue;
            }
            tested = true;
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(waiting(app)) << "answered in the first 900 ms: nothing happened";
            EXPECT_TRUE(result_of(id).is_null());
            ASSERT_TRUE(armed(w));
            e.act(xw);
            EXPECT_EQ(wait_result(id), result_body("done", ""));
            EXPECT_TRUE(idle_again(w));
        }
        if (!judged) std::fprintf(stderr, "note: %s never reached the page within 800 ms; not judged\n", e.what);
    }

    // -- "Stop task" stops the vanto's work.
    {
        std::string id = call_id(next_call++);
        ASSERT_TRUE(show_step(w, id, 4, "echo never"));
        ASSERT_TRUE(armed(w));
        ASSERT_TRUE(e2e::click_element(w, xw, "stop"));
        EXPECT_EQ(wait_result(id), result_body("cancelled", "Stopped."));
        EXPECT_TRUE(eventually([&] {
            auto stops = service.stops();
            return std::find(stops.begin(), stops.end(), std::optional<std::int64_t>(4)) != stops.end();
        }));
        EXPECT_TRUE(eventually([&] { return !x.viewable(xw); }));
        EXPECT_TRUE(idle_again(w));
    }

    // -- Closing the window denies and hides it; the next request shows it again.
    {
        std::string id = call_id(next_call++);
        ASSERT_TRUE(show_step(w, id, 5, "echo closed"));
        EXPECT_TRUE(x.viewable(xw));
        x.request_close(xw);
        EXPECT_EQ(wait_result(id), result_body("denied", "You declined this step."));
        EXPECT_TRUE(eventually([&] { return !x.viewable(xw); }));
        EXPECT_TRUE(app.get_window("approval")) << "hidden, not closed";
        EXPECT_TRUE(idle_again(w));

        std::string next = call_id(next_call++);
        ASSERT_TRUE(show_step(w, next, 5, "echo again"));
        EXPECT_TRUE(eventually([&] { return x.viewable(xw); })) << "shown again for the next request";
        EXPECT_EQ(x.find(kTitle), xw) << "the same window";
        ASSERT_TRUE(armed(w));
        ASSERT_TRUE(e2e::click_element(w, xw, "deny"));
        EXPECT_EQ(wait_result(next), result_body("denied", "You declined this step."));
        EXPECT_TRUE(idle_again(w));
    }

    // -- The window can't be navigated to a remote page.
    ASSERT_TRUE(w.navigate(service.base_url() + "pages/index.html").ok());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(eval_json(w, "location.href"), "vanto-ai://localhost/approval.html");
}

void ApprovalWindow::drive(const shell::AppHandle& app) {
    who_may_call(app);
    if (::testing::Test::HasFatalFailure()) return;
    person_answers(app);
}

TEST_F(ApprovalWindow, PersonAnswersStepsInTheApprovalWindow) {
    auto config = load_app_config();
    ASSERT_TRUE(config.ok()) << config.error();
    auto web_app = url::parse(service.base_url());
    ASSERT_TRUE(web_app);
    shell::AppBuilder builder;
    builder.permissions(shell_manifest(*config));
    builder.capabilities(shell_capabilities(*config));
    builder.assets(shell_asset_lookup(*config));
    builder.invoke_handler(invoke_handler);
    builder.on_window_event([state = builder.state_ptr()](const shell::WindowHandle& w, shell::WindowEvent& e) {
        on_approval_close(*state, w, e);
    });
    run_driven_app(
        std::move(builder),
        [&](const shell::AppHandle& app) {
            drive(app);
            // The agent's threads outlive the loop: leave them nothing to do.
            if (auto found = app.state().get<agent::Agent>()) found->with_inner([](agent::AgentInner& i) {
                i.token.reset();
                return 0;
            });
        },
        [&](const shell::AppHandle& app) -> Status<> {
            agent::AgentSetupOptions options;
            options.bundle_id = config->identifier;
            options.timings.sync_period = 200ms;
            options.data_base = [dir = data_base]() -> Result<std::filesystem::path> { return dir; };
            return agent::agent_setup(app, Endpoints{*web_app, *web_app}, std::move(options));
        });
}

}  // namespace
}  // namespace vanto_ai
