// The approval page's own rules under the real engine. The page is the one
// the program embeds, in a window made as the program makes it; the two page
// commands are answered by a stand-in that the test steers, so each rule can
// be met on purpose: polling that never overlaps and waits 400 ms after each
// answer, failures ignored, the 900 ms arming per newly shown request and not
// per poll, buttons held while an answer is in flight and given back when it
// fails, parts hidden when empty, and everything shown as text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "agent/approval.h"
#include "app_config.h"
#include "page_driver.h"
#include "driven_app.h"
#include "platform/gtk/gtk_app.h"
#include "platform/shell/application.h"

namespace vanto_ai {
namespace {

using e2e::eval_json;
using e2e::eventually;
using e2e::wait_value;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program's side of the two commands, as the test wants it at each moment.
struct StandIn {
    std::mutex mutex;
    json current;                      // what approval_current answers
    bool current_fails = false;        // reject approval_current instead
    std::chrono::milliseconds current_delay{0};
    std::optional<std::string> decide_error;  // reject approval_decide with it
    std::chrono::milliseconds decide_delay{0};

    std::vector<Clock::time_point> polls, answers;
    std::vector<json> decisions;  // the arguments of every approval_decide
    int in_flight = 0, most_in_flight = 0;

    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex);
        return f(*this);
    }

    bool handle(shell::InvokeRequest& req) {
        std::unique_lock lock(mutex);
        if (req.command == "approval_current") {
            polls.push_back(Clock::now());
            most_in_flight = std::max(most_in_flight, ++in_flight);
            bool fails = current_fails;
            json value = current;
            auto delay = current_delay;
            lock.unlock();
            later(delay, [this, r = req.resolver, fails, value] {
                {
                    std::lock_guard inner(mutex);
                    --in_flight;
                    answers.push_back(Clock::now());
                }
                if (fails) {
                    r.reject("The program couldn't answer.");
                } else {
                    r.resolve(value);
                }
            });
            return true;
        }
        if (req.command == "approval_decide") {
            decisions.push_back(req.args);
            auto delay = decide_delay;
            auto error = decide_error;
            lock.unlock();
            later(delay, [r = req.resolver, error] {
                if (error) {
                    r.reject(*error);
                } else {
                    r.resolve(true);
                }
            });
            return true;
        }
        return false;
    }

    // Answers now (on the main thread) or from another thread after the delay.
    static void later(std::chrono::milliseconds delay, std::function<void()> answer) {
        if (delay.count() == 0) {
            answer();
            return;
        }
        std::thread([delay, answer = std::move(answer)] {
            std::this_thread::sleep_for(delay);
            answer();
        }).detach();
    }
};

json request(const std::string& id, const std::string& heading) {
    return json{{"id", id},
                {"vanto", 7},
                {"vanto_title", "Trip planning"},
                {"kind", "command"},
                {"heading", heading},
                {"detail", "npm install --save-dev typescript@5 && npx tsc --init --strict --target es2022 "
                           "--module nodenext --outDir dist --rootDir src"},
                {"facts", json::array({json::array({"Folder", "/home/ada/projects/trips (project folder)"}),
                                       json::array({"Stops after", "120 seconds"})})},
                {"warnings", json::array({"It changes files outside the project folder.",
                                          "It installs software from the internet."})}};
}

// Watches the page from inside: when the heading was last written (each newly
// shown request writes it), and how often the approve button's disabled state
// flipped.
const char* kWatch = R"JS(
window.__watch = { shown: 0, showings: 0, flips: 0 };
new MutationObserver(function () { __watch.shown = Date.now(); __watch.showings++; })
  .observe(document.getElementById('heading'), { childList: true, characterData: true, subtree: true });
new MutationObserver(function (m) { __watch.flips += m.length; })
  .observe(document.getElementById('approve'), { attributes: true, attributeFilter: ['disabled'] });
true)JS";

// Ms since the shown request was written, then the answer given at once.
std::string answer_now(const std::string& how) {
    return "(function () { var since = Date.now() - __watch.shown; " + how +
           "; return { since: since, disabled: document.getElementById('approve').disabled }; })()";
}
const char* kCtrlEnter =
    "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true }))";
const char* kEscape = "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))";
const char* kClickApprove = "document.getElementById('approve').click()";

const char* kState = R"JS(({
  idle: !document.getElementById('idle').hidden,
  request: !document.getElementById('request').hidden,
  heading: document.getElementById('heading').textContent,
  vanto: document.getElementById('vanto').textContent,
  detail: document.getElementById('detail').textContent,
  detailHidden: document.getElementById('detail').hidden,
  facts: Array.prototype.map.call(document.querySelectorAll('#facts > *'), function (e) {
    return e.tagName.toLowerCase() + ':' + e.textContent; }),
  factsHidden: document.getElementById('facts').hidden,
  warnings: Array.prototype.map.call(document.querySelectorAll('#warnings > li'), function (e) { return e.textContent; }),
  warningsHidden: document.getElementById('warnings').hidden,
  approve: document.getElementById('approve').textContent,
  disabled: ['approve', 'deny', 'stop'].map(function (id) { return document.getElementById(id).disabled; }),
  markup: document.querySelectorAll('#request img').length + document.querySelectorAll('#request b').length,
  pwned: window.__pwned === 1
}))JS";

class ApprovalPage : public ::testing::Test {
protected:
    void drive(const shell::AppHandle& app);
    // Shows `r` and answers at once, while it is still disarmed; retries with a
    // new id when this machine was too slow to answer within the first 800 ms.
    void early_answer_does_nothing(const shell::WindowHandle& w, json r, const std::string& how);
    size_t decisions() {
        return stand_in.with([](StandIn& s) { return s.decisions.size(); });
    }
    StandIn stand_in;
};

void ApprovalPage::early_answer_does_nothing(const shell::WindowHandle& w, json r, const std::string& how) {
    const std::string id = r["id"];
    for (int attempt = 0; attempt < 4; ++attempt) {
        r["id"] = id + "-" + std::to_string(attempt);
        size_t before = decisions();
        int showings = eval_json(w, "__watch.showings").get<int>();
        stand_in.with([&](StandIn& s) { s.current = r; return 0; });
        ASSERT_EQ(wait_value(w, "__watch.showings > " + std::to_string(showings) +
                                    " && !document.getElementById('request').hidden ? true : null"),
                  true);
        json got = eval_json(w, answer_now(how));
        ASSERT_TRUE(got.is_object()) << got;
        if (got["since"].get<int>() >= 800) continue;  // too late to tell: try a new id
        EXPECT_EQ(got["disabled"], true) << "disarmed for its first 900 ms";
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(decisions(), before) << how << " " << got["since"] << " ms after the request was shown";
        // Armed 900 ms after it was shown, and the same answer is then sent.
        EXPECT_EQ(wait_value(w, "document.getElementById('approve').disabled ? null : true", 5s), true);
        return;
    }
    // The page test's own machine was too busy: the rule is not judged this time.
    std::fprintf(stderr, "note: %s never ran within 800 ms of a request being shown; not judged\n", how.c_str());
    EXPECT_EQ(wait_value(w, "document.getElementById('approve').disabled ? null : true", 5s), true);
}

void ApprovalPage::drive(const shell::AppHandle& app) {
    X11Person x;
    ASSERT_TRUE(x.ok());

    // -- Polls: failures ignored, never two at once, the next one 400 ms after an answer.
    stand_in.with([](StandIn& s) {
        s.current_fails = true;
        s.current_delay = 600ms;
        return 0;
    });
    auto built = app.build_window(agent::approval_window_config());
    ASSERT_TRUE(built.ok()) << built.error();
    shell::WindowHandle w = *built;
    XWindowId xw = x.wait_for(std::string(agent::kApprovalWindowTitle));
    ASSERT_NE(xw, 0u);
    ASSERT_TRUE(eventually([&] { return stand_in.with([](StandIn& s) { return s.polls.size() >= 4; }); }, 20s));
    stand_in.with([](StandIn& s) {
        EXPECT_EQ(s.most_in_flight, 1) << "polls never overlap";
        for (size_t i = 0; i + 1 < s.polls.size() && i < s.answers.size(); ++i)
            EXPECT_GE(s.polls[i + 1] - s.answers[i], 380ms) << "poll " << i + 1;
        s.current_fails = false;
        s.current_delay = 0ms;
        s.current = nullptr;
        return 0;
    });
    json idle = wait_value(w, std::string("(") + kState + ").idle ? " + kState + " : null");
    EXPECT_EQ(idle["request"], false);
    ASSERT_EQ(eval_json(w, kWatch), true);
    e2e::screenshot(xw, "approval-page-idle");

    // -- A newly shown request is disarmed for 900 ms: keys and clicks do nothing.
    early_answer_does_nothing(w, request("a", "Vanto AI wants to run a command in the shell"), kCtrlEnter);
    early_answer_does_nothing(w, request("b", "Vanto AI wants to run a command in the shell"), kClickApprove);
    json shown = eval_json(w, kState);
    EXPECT_EQ(shown["approve"], "Run") << "kind command";
    EXPECT_EQ(shown["vanto"], "In “Trip planning”");
    EXPECT_EQ(shown["facts"], (json{"dt:Folder", "dd:/home/ada/projects/trips (project folder)", "dt:Stops after",
                                    "dd:120 seconds"}));
    EXPECT_EQ(shown["warningsHidden"], false);
    EXPECT_EQ(shown["detailHidden"], false);
    EXPECT_EQ(shown["disabled"], (json{false, false, false}));
    e2e::screenshot(xw, "approval-page-light");
    e2e::prefer_dark(app, true);
    EXPECT_EQ(wait_value(w, "matchMedia('(prefers-color-scheme: dark)').matches || null"), true);
    std::this_thread::sleep_for(300ms);
    e2e::screenshot(xw, "approval-page-dark");
    e2e::prefer_dark(app, false);
    EXPECT_EQ(wait_value(w, "matchMedia('(prefers-color-scheme: dark)').matches ? null : true"), true);

    // -- The same request polled again is not armed again.
    {
        int flips = eval_json(w, "__watch.flips").get<int>();
        size_t polls = stand_in.with([](StandIn& s) { return s.polls.size(); });
        ASSERT_TRUE(eventually([&] { return stand_in.with([](StandIn& s) { return s.polls.size(); }) >= polls + 3; }));
        EXPECT_EQ(eval_json(w, "__watch.flips").get<int>(), flips) << "the buttons stayed enabled through the polls";
    }

    // -- An answer in flight holds the buttons (and further keys); a failed one gives them back.
    stand_in.with([](StandIn& s) {
        s.decide_error = "The answer didn't reach Vanto AI.";
        s.decide_delay = 800ms;
        return 0;
    });
    size_t before = decisions();
    json sent = eval_json(w, answer_now(kCtrlEnter));
    EXPECT_EQ(sent["disabled"], true) << "held while the answer is in flight";
    eval_json(w, kEscape);
    ASSERT_TRUE(eventually([&] { return decisions() == before + 1; }));
    std::string shown_id = stand_in.with([](StandIn& s) { return s.current["id"].get<std::string>(); });
    EXPECT_EQ(stand_in.with([](StandIn& s) { return s.decisions.back(); }),
              (json{{"id", shown_id}, {"decision", "approve"}}));
    EXPECT_EQ(wait_value(w, "document.getElementById('approve').disabled ? null : true", 5s), true)
        << "enabled again after the failure";
    EXPECT_EQ(decisions(), before + 1) << "no second answer while one was in flight";

    // -- A new id is armed again; a successful answer keeps the buttons held.
    stand_in.with([](StandIn& s) {
        s.decide_error.reset();
        s.decide_delay = 0ms;
        return 0;
    });
    early_answer_does_nothing(w, request("c", "Vanto AI wants to take a step (paint)"), kEscape);
    before = decisions();
    eval_json(w, kEscape);
    ASSERT_TRUE(eventually([&] { return decisions() == before + 1; }));
    EXPECT_EQ(stand_in.with([](StandIn& s) { return s.decisions.back()["decision"]; }), "deny");
    std::this_thread::sleep_for(1s);  // polls still show the same request
    EXPECT_EQ(eval_json(w, kState)["disabled"], (json{true, true, true}));

    // -- Empty parts are hidden; the approve button reads by kind.
    struct Shown {
        json request;
        bool detail_hidden, facts_hidden, warnings_hidden;
        const char* vanto;
        const char* approve;
    };
    const std::vector<Shown> renders = {
        {json{{"id", "d"}, {"vanto", 7}, {"vanto_title", ""}, {"kind", "browser"}, {"heading", "Read the page"},
              {"detail", ""}, {"facts", json::array()}, {"warnings", json::array()}},
         true, true, true, "", "Allow"},
        {json{{"id", "e"}, {"vanto", 7}, {"kind", "command"}, {"heading", "Missing parts"}}, true, true, true, "",
         "Run"},
        {json{{"id", "f"}, {"vanto", 7}, {"vanto_title", "Ops"}, {"kind", "browser"}, {"heading", "Open a page"},
              {"detail", "https://example.com/"}, {"facts", json::array()}, {"warnings", {"It has an http address."}}},
         false, true, false, "In “Ops”", "Allow"},
    };
    for (const auto& r : renders) {
        stand_in.with([&](StandIn& s) { s.current = r.request; return 0; });
        json got = wait_value(w, std::string("(") + kState + ").heading === " + json(r.request["heading"]).dump() +
                                     " ? " + kState + " : null");
        SCOPED_TRACE(r.request.dump());
        EXPECT_EQ(got["detailHidden"], r.detail_hidden);
        EXPECT_EQ(got["factsHidden"], r.facts_hidden);
        EXPECT_EQ(got["warningsHidden"], r.warnings_hidden);
        EXPECT_EQ(got["vanto"], r.vanto);
        EXPECT_EQ(got["approve"], r.approve);
    }

    // -- Characters that would hide or reorder text are shown as signs, in
    //    every part; text that only looks like a sign stays text. The detail
    //    and the facts keep a line break's line; the one-line parts and the
    //    tooltips show its sign alone.
    {
        struct Signs {
            std::string written, shown;
            int signs;  // sign elements in the detail
        };
        const std::vector<Signs> table = {
            {"a\tb", "a\u27E8TAB\u27E9b", 1},
            {"a\r\nb", "a\u27E8CR\u27E9\u23CE\nb", 2},
            {"\x1b[31mred\x7f", "\u27E8ESC\u27E9[31mred\u27E8U+007F\u27E9", 2},
            {std::string("nul\0end", 7), "nul\u27E8NUL\u27E9end", 1},
            {"next\u0085line", "next\u27E8U+0085\u27E9line", 1},
            {"a\u202Eb\u202Ac\u202C", "a\u27E8U+202E\u27E9b\u27E8U+202A\u27E9c\u27E8U+202C\u27E9", 3},
            {"\u2066x\u2069\u2067y\u2068", "\u27E8U+2066\u27E9x\u27E8U+2069\u27E9\u27E8U+2067\u27E9y\u27E8U+2068\u27E9", 4},
            {"r\u200Bm\u200Fx\uFEFF", "r\u27E8U+200B\u27E9m\u27E8U+200F\u27E9x\u27E8U+FEFF\u27E9", 3},
            {"a\u2028b\u2029c", "a\u27E8U+2028\u27E9b\u27E8U+2029\u27E9c", 2},
            {"tag\U000E0041", "tag\u27E8U+E0041\u27E9", 1},
            {"caf\u00E9 \u27E8TAB\u27E9 \u23CE", "caf\u00E9 \u27E8TAB\u27E9 \u23CE", 0},
        };
        const char* kSigns = R"JS(({
  detail: document.getElementById('detail').textContent,
  signs: document.querySelectorAll('#detail .approval__control').length,
  heading: document.getElementById('heading').textContent,
  headingTip: document.getElementById('heading').title,
  vanto: document.getElementById('vanto').textContent,
  vantoTip: document.getElementById('vanto').title,
  fact: document.querySelector('#facts dd').textContent,
  warning: document.querySelector('#warnings li').textContent
}))JS";
        int n = 0;
        for (const auto& c : table) {
            SCOPED_TRACE(json(c.written).dump());
            std::string one_line = c.shown;
            for (size_t at; (at = one_line.find("\u23CE\n")) != std::string::npos;) one_line.erase(at + 3, 1);
            const std::string id = "s" + std::to_string(n++);
            stand_in.with([&](StandIn& s) {
                s.current = json{{"id", id},
                                 {"vanto", 7},
                                 {"vanto_title", c.written},
                                 {"kind", "command"},
                                 {"heading", id + c.written},
                                 {"detail", c.written},
                                 {"facts", json::array({json::array({"Folder", c.written})})},
                                 {"warnings", {c.written}}};
                return 0;
            });
            json got = wait_value(w, "document.getElementById('heading').textContent.indexOf(" + json(id).dump() +
                                         ") === 0 ? " + kSigns + " : null");
            ASSERT_TRUE(got.is_object());
            EXPECT_EQ(got["detail"], c.shown);
            EXPECT_EQ(got["signs"], c.signs);
            EXPECT_EQ(got["fact"], c.shown);
            EXPECT_EQ(got["heading"], id + one_line);
            EXPECT_EQ(got["headingTip"], id + one_line);
            EXPECT_EQ(got["vanto"], "In \u201C" + one_line + "\u201D");
            EXPECT_EQ(got["vantoTip"], one_line);
            EXPECT_EQ(got["warning"], one_line);
        }
    }

    // -- A command is drawn in the order it is written, even where the text
    //    would run right to left: the two Hebrew letters, then the "x".
    {
        stand_in.with([&](StandIn& s) {
            s.current = json{{"id", "rtl"}, {"vanto", 7}, {"kind", "command"}, {"heading", "rtl"},
                             {"detail", "mv \u05D0 \u05D1 x"}};
            return 0;
        });
        json lefts = wait_value(w, R"JS(document.getElementById('heading').textContent === 'rtl' ? (function () {
  var node = document.getElementById('detail').firstChild;
  return [3, 5, 7].map(function (at) {
    var r = document.createRange(); r.setStart(node, at); r.setEnd(node, at + 1);
    return r.getBoundingClientRect().left; });
})() : null)JS");
        ASSERT_TRUE(lefts.is_array() && lefts.size() == 3) << lefts;
        EXPECT_LT(lefts[0].get<double>(), lefts[1].get<double>()) << lefts;
        EXPECT_LT(lefts[1].get<double>(), lefts[2].get<double>()) << lefts;
    }

    // -- Markup in any part is shown as text and never runs.
    const std::string bait = "<img src=x onerror=\"window.__pwned=1\"><b>bold</b>";
    stand_in.with([&](StandIn& s) {
        s.current = json{{"id", "g"},        {"vanto", 7},           {"vanto_title", bait},
                         {"kind", "command"}, {"heading", bait},      {"detail", bait},
                         {"facts", json::array({json::array({bait, bait})})}, {"warnings", {bait}}};
        return 0;
    });
    json marked = wait_value(w, std::string("(") + kState + ").detail === " + json(bait).dump() + " ? " + kState +
                                    " : null");
    std::this_thread::sleep_for(500ms);
    marked = eval_json(w, kState);
    EXPECT_EQ(marked["heading"], bait);
    EXPECT_EQ(marked["vanto"], "In “" + bait + "”");
    EXPECT_EQ(marked["facts"], (json{"dt:" + bait, "dd:" + bait}));
    EXPECT_EQ(marked["warnings"], (json{bait}));
    EXPECT_EQ(marked["markup"], 1) << "only the mark is an image";
    EXPECT_EQ(marked["pwned"], false);
    e2e::screenshot(xw, "approval-page-markup");

    // -- Nothing waiting: the idle view again.
    stand_in.with([](StandIn& s) { s.current = nullptr; return 0; });
    json back = wait_value(w, std::string("(") + kState + ").idle ? " + kState + " : null");
    EXPECT_EQ(back["request"], false);
}

TEST_F(ApprovalPage, RulesOfThePageUnderTheRealEngine) {
    auto config = load_app_config();
    ASSERT_TRUE(config.ok()) << config.error();
    shell::AppBuilder builder;
    builder.permissions(shell_manifest(*config));
    builder.capabilities(shell_capabilities(*config));
    builder.assets(shell_asset_lookup(*config));
    builder.invoke_handler([this](shell::InvokeRequest& req) { return stand_in.handle(req); });
    run_driven_app(std::move(builder), [&](const shell::AppHandle& app) { drive(app); });
    // Answers still on their way must not outlive the stand-in.
    std::this_thread::sleep_for(1s);
}

}  // namespace
}  // namespace vanto_ai
