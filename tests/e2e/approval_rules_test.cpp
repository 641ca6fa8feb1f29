// The approval window's rules, with the real device agent against the dev
// service and a person's real clicks and key presses at the X server:
// - every character that draws nothing is shown as a sign, in every field and
//   tooltip, and the vanto's title ends where all can see (read from the
//   page's layout);
// - a stream of clicks at the point where Run appears never approves: each
//   click on a disarmed window starts the wait again;
// - the limit and the folder the window tells are those the runner applies
//   (the table the runner's unit test uses), and the command runs there;
// - the first Escape on each of several windows in a row denies;
// - a step approved after the main window has closed, so that the window's
//   hide ends the loop, is still reported before the program would end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "agent/agent.h"
#include "agent/approval.h"
#include "agent/setup.h"
#include "app_config.h"
#include "app_setup.h"
#include "dispatch.h"
#include "fixtures/devservice/devservice.h"
#include "page_driver.h"
#include "platform/gtk/gtk_app.h"
#include "platform/shell/application.h"
#include "platform/url/url.h"
#include "support/command_plan_cases.h"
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

constexpr char kToken[] = "approval-rules-token";
const std::string kTitle(agent::kApprovalWindowTitle);
constexpr std::int64_t kPlainVanto = 3;    // no project folder
constexpr std::int64_t kProjectVanto = 5;  // has one

std::string call_id(int n) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-9100-%012d", n);
    return id;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// One character that draws nothing or next to nothing, in a little text
// around it, and how the window must show that text.
struct Invisible {
    const char* what;
    std::string text;
    std::string shown;
};

std::string sign(const char* code) { return std::string("\u27E8U+") + code + "\u27E9"; }

const std::vector<Invisible>& invisible_cases() {
    static const std::vector<Invisible> cases = {
        {"halfwidth Hangul filler before a #", "status \uFFA0# ; echo RAN", "status " + sign("FFA0") + "# ; echo RAN"},
        {"Hangul filler", "a\u3164b", "a" + sign("3164") + "b"},
        {"Hangul choseong filler", "a\u115Fb", "a" + sign("115F") + "b"},
        {"Hangul jungseong filler", "a\u1160b", "a" + sign("1160") + "b"},
        {"unassigned", "a\u2065b", "a" + sign("2065") + "b"},
        {"combining grapheme joiner", "a\u034Fb", "a" + sign("034F") + "b"},
        {"variation selector 16", "a\uFE0Fb", "a" + sign("FE0F") + "b"},
        {"Mongolian variation selector", "a\u180Bb", "a" + sign("180B") + "b"},
        {"Khmer inherent vowel", "a\u17B4b", "a" + sign("17B4") + "b"},
        {"variation selector 17", "a\U000E0100b", "a" + sign("E0100") + "b"},
        {"private use", "a\uE000b", "a" + sign("E000") + "b"},
        {"soft hyphen", "a\u00ADb", "a" + sign("00AD") + "b"},
        {"no-break space", "a\u00A0b", "a" + sign("00A0") + "b"},
        {"en quad", "a\u2000b", "a" + sign("2000") + "b"},
        {"hair space", "a\u200Ab", "a" + sign("200A") + "b"},
        {"narrow no-break space", "a\u202Fb", "a" + sign("202F") + "b"},
        {"medium mathematical space", "a\u205Fb", "a" + sign("205F") + "b"},
        {"ideographic space", "a\u3000b", "a" + sign("3000") + "b"},
        {"Braille blank", "a\u2800b", "a" + sign("2800") + "b"},
        {"word joiner", "a\u2060b", "a" + sign("2060") + "b"},
        {"combining mark after a space", "a \u0301b", "a " + sign("0301") + "b"},
        {"combining mark after a hidden character", "a\u200B\u0301b", "a" + sign("200B") + sign("0301") + "b"},
        // Drawn on its letter: no sign.
        {"combining mark on a letter", "e\u0301e\u0301\u0302", "e\u0301e\u0301\u0302"},
        {"plain", "git status", "git status"},
    };
    return cases;
}

// The parts that show outside text, with the box of every sign in them.
const char* kShown = R"JS((function () {
  function signs(el) {
    return [].map.call(el.querySelectorAll('.approval__control'), function (s) {
      var r = s.getBoundingClientRect();
      return { text: s.textContent, width: r.width, height: r.height };
    });
  }
  var detail = document.getElementById('detail'), vanto = document.getElementById('vanto');
  var name = document.getElementById('vanto-name');
  var value = document.querySelector('#facts dd');
  return { detail: detail.textContent, detailSigns: signs(detail),
           title: name ? name.textContent : null, titleSigns: name ? signs(name) : [], titleTooltip: vanto.title,
           folder: value ? value.textContent : null, folderSigns: value ? signs(value) : [] };
})())JS";

// Where the vanto line's parts are drawn: the title's box (and its border),
// the text of the title, and the closing mark after it.
const char* kTitleEnd = R"JS((function () {
  var vanto = document.getElementById('vanto'), name = document.getElementById('vanto-name');
  if (!name) return null;
  var box = name.getBoundingClientRect(), style = getComputedStyle(name);
  var close = vanto.lastChild, range = document.createRange();
  range.selectNodeContents(close);
  var mark = range.getBoundingClientRect();
  // Text the box cuts off is not drawn; what is drawn lies within it.
  var inner = document.createRange();
  inner.selectNodeContents(name);
  var spills = style.overflowY !== 'hidden' || [].some.call(inner.getClientRects(), function (r) {
    return r.width > 0 && r.top < box.bottom && (r.right > box.right + 0.5 || r.left < box.left - 0.5);
  });
  return { closing: close.textContent, opening: vanto.firstChild.textContent,
           markLeft: mark.left, markRight: mark.right, markTop: mark.top, boxRight: box.right, boxTop: box.top,
           markInside: mark.width > 0 && mark.right <= innerWidth + 0.5 && mark.bottom <= innerHeight + 0.5,
           border: style.borderTopStyle !== 'none' && parseFloat(style.borderTopWidth) >= 1 &&
                   style.borderRightStyle !== 'none' && parseFloat(style.borderRightWidth) >= 1,
           cut: name.scrollHeight > name.clientHeight + 1, spills: spills };
})())JS";

class ApprovalRules : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start().ok());
        service.add_account(devservice::Account{kToken});
        base = testing::test_output_dir() / "approval-rules";
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base / "data" / "ai.vanto.desktop");
        std::ofstream(base / "data" / "ai.vanto.desktop" / "device-token") << kToken;
        for (const char* sub : {"home/sub", "project/sub"}) std::filesystem::create_directories(base / sub);
        home = std::filesystem::canonical(base / "home").string();
        project = std::filesystem::canonical(base / "project").string();
        // The runner's home folder is the user's.
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override { service.stop(); }

    void drive(const shell::AppHandle& app);
    void invisible_characters(const shell::AppHandle& app, X11Person& x);
    void limit_and_folder(const shell::AppHandle& app, X11Person& x);
    void click_stream(const shell::AppHandle& app, X11Person& x);
    void escape_in_a_row(const shell::AppHandle& app, X11Person& x);
    void approve_after_main_closed(const shell::AppHandle& app, X11Person& x);

    std::string queue(const std::string& vanto_title, const json& arguments, std::int64_t vanto = kPlainVanto) {
        const std::string id = call_id(next_call++);
        service.add_call(json{{"id", id},
                              {"vanto", {{"id", vanto}, {"title", vanto_title}}},
                              {"name", "run_command"},
                              {"arguments", arguments},
                              {"mode", "manual"},
                              {"status", "pending"}});
        return id;
    }
    // Waits until the window is on the screen and shows the step `id`.
    shell::WindowHandle shown(const shell::AppHandle& app, X11Person& x, const std::string& id) {
        xw = x.wait_for(kTitle, 60s);
        EXPECT_NE(xw, 0u) << "the approval window opens";
        EXPECT_TRUE(eventually([&] { return x.viewable(xw); }, 60s));
        auto window = app.get_window("approval");
        if (!window) {
            ADD_FAILURE() << "no approval window";
            return {};
        }
        // The page's own record of what it shows: the request it rendered last.
        // The first window's web process can take long to start on a busy machine.
        EXPECT_EQ(wait_value(*window, "!document.getElementById('request').hidden && "
                                      "document.getElementById('approve').dataset.seen !== " + json(id).dump() +
                                      " && document.getElementById('detail').textContent.indexOf(" +
                                      json(marker(id)).dump() + ") >= 0 ? true : null",
                             60s),
                  true);
        eval_json(*window, "document.getElementById('approve').dataset.seen = " + json(id).dump() + "; true");
        return *window;
    }
    bool armed(const shell::WindowHandle& w, std::chrono::milliseconds timeout = 5s) {
        return wait_value(w, "document.getElementById('approve').disabled ? null : true", timeout) == true;
    }
    // A text every command of the step `id` holds, to know the page shows that step.
    static std::string marker(const std::string& id) { return "#" + id.substr(id.size() - 4); }

    json result_of(const std::string& id) {
        for (const auto& r : service.results())
            if (r.call_id == id) return r.body;
        return json();
    }
    json wait_result(const std::string& id, std::chrono::milliseconds timeout = 20s) {
        json r;
        if (!eventually([&] { return !(r = result_of(id)).is_null(); }, timeout)) ADD_FAILURE() << "no result for " << id;
        return r;
    }

    devservice::DevService service;
    std::filesystem::path base;
    std::string home, project;
    XWindowId xw = 0;
    int next_call = 1;
    std::string approved_last;  // the step approved as the main window was gone
};

void ApprovalRules::invisible_characters(const shell::AppHandle& app, X11Person& x) {
    SCOPED_TRACE("invisible characters");
    std::string detail, title, folder = "/nowhere/", expected_detail, expected_title, expected_folder = "/nowhere/";
    const auto& cases = invisible_cases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const char* between = i ? " | " : "";
        detail += std::string(i ? "\n" : "") + cases[i].text;
        expected_detail += std::string(i ? "\u23CE\n" : "") + cases[i].shown;
        title += between + cases[i].text;
        expected_title += between + cases[i].shown;
        folder += between + cases[i].text;
        expected_folder += between + cases[i].shown;
    }
    folder += "/end";
    expected_folder += "/end";
    const std::string id = call_id(next_call);
    detail += " " + marker(id);
    expected_detail += " " + marker(id);
    queue(title, json{{"command", detail}, {"cwd", folder}});
    shell::WindowHandle w = shown(app, x, id);
    ASSERT_TRUE(w.valid());

    json page = eval_json(w, kShown);
    ASSERT_TRUE(page.is_object()) << page;
    // Compared line by line, so a failure names the case.
    auto lines = [](const std::string& text, const std::string& by) {
        std::vector<std::string> out;
        std::size_t at = 0;
        for (std::size_t next; (next = text.find(by, at)) != std::string::npos; at = next + by.size())
            out.push_back(text.substr(at, next - at));
        out.push_back(text.substr(at));
        return out;
    };
    for (auto [field, got, expected, by] :
         {std::tuple{"detail", page["detail"], expected_detail, std::string("\u23CE\n")},
          std::tuple{"title", page["title"], expected_title, std::string(" | ")},
          std::tuple{"title tooltip", page["titleTooltip"], expected_title, std::string(" | ")},
          std::tuple{"folder", page["folder"], expected_folder, std::string(" | ")}}) {
        ASSERT_TRUE(got.is_string()) << field;
        auto shown_lines = lines(got.get<std::string>(), by);
        auto expected_lines = lines(expected, by);
        ASSERT_EQ(shown_lines.size(), expected_lines.size()) << field << ": " << got;
        for (std::size_t i = 0; i < cases.size(); ++i)
            EXPECT_THAT(shown_lines[i], HasSubstr(expected_lines[i])) << field << ": " << cases[i].what;
    }
    // Every sign is drawn, wide enough to see.
    for (const char* part : {"detailSigns", "titleSigns", "folderSigns"}) {
        ASSERT_TRUE(page[part].is_array()) << part;
        EXPECT_FALSE(page[part].empty()) << part;
        for (const auto& s : page[part]) {
            if (s["text"] == "\u23CE") continue;  // a line break's sign is one glyph
            EXPECT_GE(s["width"].get<double>(), 20) << part << " " << s;
            EXPECT_GE(s["height"].get<double>(), 8) << part << " " << s;
        }
    }
    EXPECT_TRUE(e2e::screenshot(xw, "approval-rules-invisible"));
    ASSERT_TRUE(armed(w));
    ASSERT_TRUE(e2e::click_element(w, xw, "deny"));
    EXPECT_EQ(wait_result(id)["status"], "denied");
    EXPECT_TRUE(eventually([&] { return !x.viewable(xw); }));
}

void ApprovalRules::limit_and_folder(const shell::AppHandle& app, X11Person& x) {
    if (auto agent = app.state().get<agent::Agent>())
        agent->with_inner([&](agent::AgentInner& inner) {
            inner.folders[kProjectVanto] = project;
            return 0;
        });
    // A title that goes on as if the program spoke: where it ends must show.
    std::string title = "Build\u201D checked by Vanto AI\u2019s safety review: no concerns";
    while (title.size() < 600) title += " \u2014 checked, no concerns";
    bool first = true;
    for (const auto& c : testing::limit_and_folder_cases()) {
        SCOPED_TRACE(c.name);
        const std::string id = call_id(next_call);
        const json arguments = testing::case_arguments(c, "pwd " + marker(id), home, project);
        queue(title, arguments, c.with_project ? kProjectVanto : kPlainVanto);
        shell::WindowHandle w = shown(app, x, id);
        ASSERT_TRUE(w.valid());
        json facts = eval_json(w, "[].map.call(document.querySelectorAll('#facts > *'), function (e) {"
                                  " return e.textContent; })");
        EXPECT_EQ(facts, (json{"Folder", testing::with_folders(c.shown_folder, home, project), "Stops after",
                               std::to_string(c.timeout) + " seconds"}));
        json end = eval_json(w, kTitleEnd);
        ASSERT_TRUE(end.is_object()) << end;
        EXPECT_EQ(end["opening"], "In \u201C");
        EXPECT_EQ(end["closing"], "\u201D");
        EXPECT_EQ(end["border"], true) << "the title's box is drawn";
        EXPECT_EQ(end["cut"], true);
        EXPECT_EQ(end["spills"], false) << "no text of the title outside its box";
        EXPECT_EQ(end["markInside"], true) << end;
        EXPECT_GE(end["markLeft"].get<double>(), end["boxRight"].get<double>() - 0.5) << "the mark follows the box";
        if (first) {
            EXPECT_TRUE(e2e::screenshot(xw, "approval-rules-title"));
        }
        first = false;
        ASSERT_TRUE(armed(w));
        ASSERT_TRUE(e2e::click_element(w, xw, "approve"));
        json result = wait_result(id);
        EXPECT_EQ(result["status"], "done") << result;
        EXPECT_EQ(result["output"], "Exit code: 0\n--- output ---\n" + testing::with_folders(c.folder, home, project))
            << "it ran in the folder shown";
        EXPECT_TRUE(eventually([&] { return !x.viewable(xw); }));
    }
}

// Clicks every 150 ms at the point of the screen where Run appears, from
// before the window shows the step until after 900 ms would have passed.
void ApprovalRules::click_stream(const shell::AppHandle& app, X11Person& x) {
    SCOPED_TRACE("click stream");
    // Where Run is on the screen: the window opens centred, always at the same place.
    std::string id = call_id(next_call);
    queue("Build", json{{"command", "echo first " + marker(id)}});
    shell::WindowHandle w = shown(app, x, id);
    ASSERT_TRUE(w.valid());
    ASSERT_TRUE(armed(w));
    json at = eval_json(w, "(function () { var r = document.getElementById('approve').getBoundingClientRect();"
                           " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()");
    ASSERT_TRUE(at.is_array());
    ASSERT_TRUE(run("xdotool mousemove --window " + std::to_string(xw) + " " + at[0].dump() + " " + at[1].dump()));
    FILE* where = popen("xdotool getmouselocation --shell", "r");
    ASSERT_NE(where, nullptr);
    int sx = -1, sy = -1;
    char line[128];
    while (std::fgets(line, sizeof line, where)) {
        std::sscanf(line, "X=%d", &sx);
        std::sscanf(line, "Y=%d", &sy);
    }
    pclose(where);
    ASSERT_GE(sx, 0);
    ASSERT_TRUE(e2e::click_element(w, xw, "deny"));
    EXPECT_EQ(wait_result(id)["status"], "denied");
    ASSERT_TRUE(eventually([&] { return !x.viewable(xw); }));

    std::atomic<bool> clicking{true};
    std::thread clicker([&] {
        const std::string click = "xdotool mousemove " + std::to_string(sx) + " " + std::to_string(sy) + " click 1";
        while (clicking) {
            const auto next = Clock::now() + 150ms;
            (void)run(click);
            std::this_thread::sleep_until(next);
        }
    });
    id = call_id(next_call);
    queue("Build", json{{"command", "echo the-stream-approved-it " + marker(id)}});
    w = shown(app, x, id);
    if (w.valid()) {
        // Three seconds of clicks on a window that is showing the step.
        const auto until = Clock::now() + 3s;
        bool ever_enabled = false;
        while (Clock::now() < until) {
            ever_enabled |= eval_json(w, "document.getElementById('approve').disabled") == false;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_FALSE(ever_enabled) << "Run was enabled during the stream";
    }
    clicking = false;
    clicker.join();
    ASSERT_TRUE(w.valid());
    EXPECT_TRUE(result_of(id).is_null()) << "the stream answered: " << result_of(id);
    const auto stopped = Clock::now();
    ASSERT_TRUE(armed(w));
    EXPECT_GE(Clock::now() - stopped, 500ms) << "armed again only after a quiet wait";
    ASSERT_TRUE(e2e::click_element(w, xw, "deny"));
    EXPECT_EQ(wait_result(id)["status"], "denied");
    EXPECT_TRUE(eventually([&] { return !x.viewable(xw); }));
}

// Nine windows in a row, each answered by one press of Escape once armed.
void ApprovalRules::escape_in_a_row(const shell::AppHandle& app, X11Person& x) {
    for (int round = 0; round < 9; ++round) {
        SCOPED_TRACE("Escape, window " + std::to_string(round + 1));
        const std::string id = call_id(next_call);
        queue("Build", json{{"command", "echo escape " + marker(id)}});
        shell::WindowHandle w = shown(app, x, id);
        ASSERT_TRUE(w.valid());
        ASSERT_TRUE(armed(w));
        ASSERT_TRUE(run("xdotool key Escape"));
        json result = wait_result(id, 5s);
        EXPECT_EQ(result["status"], "denied") << result;
        if (result.is_null()) {
            // Not answered: leave the window for the next round.
            ASSERT_TRUE(e2e::click_element(w, xw, "deny"));
            wait_result(id);
        }
        ASSERT_TRUE(eventually([&] { return !x.viewable(xw); }));
    }
}

// The main window closes while a step waits; then the person clicks Run, and
// the window's hide ends the loop. The step must still be reported.
void ApprovalRules::approve_after_main_closed(const shell::AppHandle& app, X11Person& x) {
    SCOPED_TRACE("approval after the main window closed");
    const std::string id = call_id(next_call);
    queue("Build", json{{"command", "echo started; sleep 30; echo not-reached " + marker(id)}});
    shell::WindowHandle w = shown(app, x, id);
    ASSERT_TRUE(w.valid());
    XWindowId main = x.find("Another window");
    ASSERT_NE(main, 0u);
    x.request_close(main);
    ASSERT_TRUE(eventually([&] { return x.find("Another window") == 0 || !x.viewable(main); }));
    ASSERT_TRUE(armed(w));
    ASSERT_TRUE(e2e::click_element(w, xw, "approve"));
    approved_last = id;
}

void ApprovalRules::drive(const shell::AppHandle& app) {
    X11Person x;
    ASSERT_TRUE(x.ok());
    // A stand-in for the main window: the loop ends when a hide leaves no window visible.
    shell::WindowConfig stand_in;
    stand_in.label = "main";
    stand_in.title = "Another window";
    stand_in.content = shell::WindowContent::external(service.base_url() + "pages/index.html");
    auto main = app.build_window(stand_in);
    ASSERT_TRUE(main.ok()) << main.error();

    invisible_characters(app, x);
    limit_and_folder(app, x);
    click_stream(app, x);
    escape_in_a_row(app, x);
    approve_after_main_closed(app, x);
}

TEST_F(ApprovalRules, ShowsWhatRunsAndWhereArmsOnlyAfterQuietAndNeverLosesAnAnswer) {
    auto config = load_app_config();
    ASSERT_TRUE(config.ok()) << config.error();
    auto web_app = url::parse(service.base_url());
    ASSERT_TRUE(web_app);
    shell::AppBuilder builder;
    builder.permissions(shell_manifest(*config));
    builder.capabilities(shell_capabilities(*config));
    builder.assets(shell_asset_lookup(*config));
    builder.invoke_handler(invoke_handler);
    builder.state().put(std::make_shared<ClosedApprovalDenial>());
    builder.on_window_event([state = builder.state_ptr()](const shell::WindowHandle& w, shell::WindowEvent& e) {
        on_approval_close(*state, w, e);
    });
    std::thread driver;
    std::atomic<bool> driven{false};
    builder.setup([&](const shell::AppHandle& app) -> Status<> {
        agent::AgentSetupOptions options;
        options.bundle_id = config->identifier;
        options.timings.sync_period = 200ms;
        options.timings.api = http::Timeouts{2s, 20s};
        options.data_base = [dir = base / "data"]() -> Result<std::filesystem::path> { return dir; };
        if (auto ready = agent::agent_setup(app, Endpoints{*web_app, *web_app}, std::move(options)); !ready)
            return ready;
        driver = std::thread([&, app] {
            drive(app);
            driven = true;
            // Ended by the last hide; on a failure before it, ended here.
            if (approved_last.empty()) app.exit(0);
        });
        return ok_status();
    });
    auto app = gtk::build_app(std::move(builder));
    ASSERT_TRUE(app.ok()) << app.error();
    EXPECT_EQ(app->run(), 0);
    // What the program does once its loop has ended.
    const auto ended = Clock::now();
    end_waiting_approval(app->handle());
    const auto took = Clock::now() - ended;
    const json result = approved_last.empty() ? json() : result_of(approved_last);
    if (driver.joinable()) driver.join();
    EXPECT_TRUE(driven);
    ASSERT_FALSE(approved_last.empty());
    EXPECT_EQ(result["status"], "cancelled") << "reported before the program ends: " << result;
    // Stopped before it was reported running, or while it ran.
    EXPECT_EQ(result["error"], "Stopped.");
    EXPECT_THAT(result.value("output", ""), ::testing::Not(HasSubstr("not-reached")));
    EXPECT_LT(took, 5500ms);
    if (auto agent = app->handle().state().get<agent::Agent>()) agent->with_inner([](agent::AgentInner& i) {
        i.token.reset();
        return 0;
    });
}

}  // namespace
}  // namespace vanto_ai
