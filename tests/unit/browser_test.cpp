// label: tsan
// The agent browser's logic on the fake shell, with a scripted page standing
// in for the web view: step names and arguments, element numbers, the answer
// rules of eval_in_page, the page wait, the reading's attempts, titles and
// labels, the window and its handlers. The scripts themselves run on real
// pages in tests/e2e/browser_*_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "agent/browser.h"
#include "agent/page_scripts.h"
#include "support/fake_shell.h"

namespace vanto_ai::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeShell;
using testing::FakeWindow;
using ::testing::HasSubstr;

// Short waits: the logic is the same, the test is quick.
BrowserTimings quick() {
    // Every limit is 2 s, every pause 1 ms, probes run every 5 ms, and the page wait gives up
    // after 200 ms. So a page that never answers costs a step a few hundred milliseconds instead
    // of seconds.
    BrowserTimings t;
    t.action_limit = 2s;
    t.inspect_limit = 2s;
    t.probe_limit = 2s;
    t.long_first_pause = 1ms;
    t.short_first_pause = 1ms;
    t.probe_interval = 5ms;
    t.ready_give_up = 200ms;
    t.final_pause = 1ms;
    t.scroll_pause = 1ms;
    t.read_retry_pause = 1ms;
    return t;
}

// Checks every 5 ms and checks once more after the timeout, so a condition that turns true right
// at the end still counts.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// What a page script is, told by a statement only it has.
enum class Kind { Reader, Click, Type, Inspect, Probe, Scroll, Back, Other };
// The markers are tested in this order, so a script holding more than one of them gets the first
// kind that matches. For example, a script with both "var submit =" and "el.click();" counts as
// Type. Bodies the tests pass to eval_in_page directly count as Other.
Kind kind_of(const std::string& script) {
    if (script.find("var MAX = 14000") != std::string::npos) return Kind::Reader;
    if (script.find("var submit =") != std::string::npos) return Kind::Type;
    if (script.find("el.click();") != std::string::npos) return Kind::Click;
    if (script.find("return { found: true") != std::string::npos) return Kind::Inspect;
    if (script.find("return document.readyState;") != std::string::npos) return Kind::Probe;
    if (script.find("window.scrollBy(") != std::string::npos) return Kind::Scroll;
    if (script.find("history.back()") != std::string::npos) return Kind::Back;
    return Kind::Other;
}

// The completion value of the wrapper: the answer's JSON as a JSON string.
Result<std::string> answer(const json& value) { return json(value.dump()).dump(); }

// A page that answers by the kind of script; kinds without an answer never answer.
struct ScriptedPage {
    // The responder runs on shell threads while the test calls on, kinds and of_kind, so both the
    // answers and the recorded scripts are guarded by this mutex.
    std::mutex mutex;
    std::map<Kind, std::function<std::optional<Result<std::string>>()>> answers;
    std::vector<std::string> scripts;

    void on(Kind kind, json value) {
        std::lock_guard lock(mutex);
        // Every call of this kind gets the same copy of value until on replaces it.
        answers[kind] = [value] { return std::optional<Result<std::string>>(answer(value)); };
    }
    void on(Kind kind, std::function<std::optional<Result<std::string>>()> f) {
        std::lock_guard lock(mutex);
        answers[kind] = std::move(f);
    }
    std::vector<Kind> kinds() {
        std::lock_guard lock(mutex);
        std::vector<Kind> out;
        for (const auto& s : scripts) out.push_back(kind_of(s));
        return out;
    }
    std::vector<std::string> of_kind(Kind kind) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& s : scripts)
            if (kind_of(s) == kind) out.push_back(s);
        return out;
    }
    // Every script is recorded, even one with no answer. An unanswered kind returns nullopt, which
    // eval_in_page reports as no answer in time. The answer function is copied under the lock but
    // called outside it, so a slow answer, such as the 300 ms sleep below, never blocks the test
    // thread's reads of the scripts.
    FakeWindow::EvalResponder responder() {
        return [this](const std::string& script) -> std::optional<Result<std::string>> {
            std::function<std::optional<Result<std::string>>()> f;
            {
                std::lock_guard lock(mutex);
                scripts.push_back(script);
                auto it = answers.find(kind_of(script));
                if (it == answers.end()) return std::nullopt;
                f = it->second;
            }
            return f();
        };
    }
};

json reading(const std::string& title, const std::string& url, const std::string& text) {
    return {{"title", title}, {"url", url}, {"text", text}};
}

class AgentBrowserTest : public ::testing::Test {
protected:
    // Probes answer "complete", so every page wait ends at its first probe. Reading, scrolling and
    // going back also answer by default. Click, Type and Inspect stay unanswered until a test sets
    // them.
    void SetUp() override {
        auto made = FakeShell::create();
        ASSERT_TRUE(made.ok());
        shell = made.value();
        page.on(Kind::Probe, json("complete"));
        page.on(Kind::Reader, reading("Docs", "https://www.example.com/a", "[1] button \"Sign in\""));
        page.on(Kind::Scroll, json(true));
        page.on(Kind::Back, json(true));
    }
    void TearDown() override {
        // A failed SetUp leaves shell null, and
        // AgentBrowserTest.TheWindowHoldsTheApplicationWeakly resets it on purpose.
        if (!shell) return;
        // The page stops answering before the shell goes.
        if (auto w = shell->window(std::string(kBrowserWindowLabel))) w->set_eval_responder(nullptr);
        // Pending shell work runs before the fixture's members are destroyed, since queued
        // evaluations may still call into page.
        shell->drain();
    }

    shell::AppHandle app() { return shell->handle(); }
    // The agent browser window, open on a page, answering as `page` says.
    std::shared_ptr<FakeWindow> open_window(const std::string& url = "https://www.example.com/a") {
        auto built = app().build_window(browser_window_config(app(), url));
        EXPECT_TRUE(built.ok());
        auto window = shell->window(std::string(kBrowserWindowLabel));
        window->set_eval_responder(page.responder());
        return window;
    }
    StepOutcome step(const std::string& name, json arguments = json::object()) {
        return browser_step(app(), name, arguments, quick());
    }

    std::shared_ptr<FakeShell> shell;
    ScriptedPage page;
};

// failed builds the outcome through StepOutcome::failure. read builds a successful reading's
// outcome with the given text and label, an empty third string and the flags true and false.
StepOutcome failed(std::string error) { return StepOutcome::failure(std::move(error)); }
StepOutcome read(std::string text, std::string label) { return StepOutcome{std::move(text), std::move(label), "", true, false}; }

// ---- Element numbers --------------------------------------------------------

TEST(ParseElementRef, AcceptsWholeNumbersFromOneAsNumberOrText) {
    // A JSON integer of at least 1 is accepted, up to the largest std::int64_t. Floats (even
    // 12.0), booleans, null and arrays are refused. A string is trimmed of outer white space,
    // Unicode included, and may carry one plus sign or any number of bracket pairs around the
    // digits. Every refusal gives the same message.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        json ref;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {12, 12},
        {1, 1},
        {max, max},
        {"12", 12},
        {"[12]", 12},
        {"+12", 12},
        {"  [12]  ", 12},
        {" +12\t", 12},
        {"[[7]]", 7},
        {"\u00a012\u2003", 12},  // Unicode white space is trimmed too
        {"9223372036854775807", max},
        {0, std::nullopt},
        {-3, std::nullopt},
        {1.5, std::nullopt},
        {12.0, std::nullopt},
        {static_cast<std::uint64_t>(max) + 1, std::nullopt},
        {"0", std::nullopt},
        {"-3", std::nullopt},
        {"+", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
        {"[ 12 ]", std::nullopt},  // white space inside the brackets is not trimmed
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"twelve", std::nullopt},
        {nullptr, std::nullopt},
        {true, std::nullopt},
        {json::array({12}), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_element_ref(json{{"ref", c.ref}});
        if (c.expected) {
            ASSERT_TRUE(got.ok()) << c.ref;
            EXPECT_EQ(got.value(), *c.expected) << c.ref;
        } else {
            ASSERT_FALSE(got.ok()) << c.ref;
            EXPECT_EQ(got.error(), "Give the element's number from the page, like 12.") << c.ref;
        }
    }
    // A missing ref and arguments that are not an object are refused too.
    EXPECT_FALSE(parse_element_ref(json::object()).ok()) << "a missing ref";
    EXPECT_FALSE(parse_element_ref(json("12")).ok()) << "arguments that are not an object";
}

// ---- Steps before any page script -------------------------------------------

TEST_F(AgentBrowserTest, UnknownStepsAndStepsWithoutAWindowFail) {
    // Step names are matched case-sensitively. Every page step without an open browser window
    // fails with the same text, and none of them creates a window.
    EXPECT_EQ(step("browser_paint"), failed("Vanto AI's browser has no step called browser_paint."));
    EXPECT_EQ(step("Browser_read"), failed("Vanto AI's browser has no step called Browser_read."));
    for (const char* name : {"browser_read", "browser_click", "browser_type", "browser_scroll", "browser_back"}) {
        EXPECT_EQ(step(name, {{"ref", 1}}),
                  failed("No page is open in Vanto AI's browser. Open one with browser_open first."))
            << name;
    }
    EXPECT_TRUE(shell->window_labels().empty());
}

TEST_F(AgentBrowserTest, OpenRefusesBadAddressesBeforeAnyWindow) {
    struct Case {
        json arguments;
        std::string error;
    } cases[] = {
        {{{"url", "   "}}, "No address was given."},
        {json::object(), "No address was given."},
        {{{"url", 42}}, "No address was given."},
        {{{"url", "file:///etc/passwd"}}, "Vanto AI's browser only opens web pages (http and https), not file: addresses."},
        {{{"url", "javascript:alert(1)"}},
         "Vanto AI's browser only opens web pages (http and https), not javascript: addresses."},
        {{{"url", "ftp://example.com/"}}, "Vanto AI's browser only opens web pages (http and https), not ftp: addresses."},
        {{{"url", "about:blank"}}, "Vanto AI's browser only opens web pages (http and https), not about: addresses."},
        {{{"url", "https://"}}, "\u201chttps://\u201d isn't a web address."},
    };
    for (const auto& c : cases) EXPECT_EQ(step("browser_open", c.arguments), failed(c.error)) << c.arguments;
    EXPECT_TRUE(shell->window_labels().empty());
}

TEST_F(AgentBrowserTest, OpenCreatesThePrivateWindowOnTheNormalisedAddress) {
    // A window that never answers: the page wait gives up and the reading fails,
    // but the window stands as browser_open made it.
    auto outcome = step("browser_open", {{"url", "  Example.com/docs  "}});
    EXPECT_EQ(outcome, failed("The page couldn't be read: The page didn't answer in time."));

    auto window = shell->window("agent-browser");
    ASSERT_TRUE(window);
    const auto& config = window->config();
    EXPECT_EQ(config.content.kind, shell::WindowContent::Kind::External);
    EXPECT_EQ(config.content.value, "https://example.com/docs");
    EXPECT_EQ(config.title, "Vanto AI Browser");
    EXPECT_EQ(config.inner_size, (shell::Size{1180, 820}));
    EXPECT_EQ(config.min_inner_size, (shell::Size{480, 360}));
    // The window is private (incognito), gets no init script, and has its navigation, download and
    // new-window handlers set.
    EXPECT_TRUE(config.incognito);
    EXPECT_FALSE(config.init_script);
    EXPECT_TRUE(config.on_navigation && config.on_download && config.on_new_window);
    EXPECT_TRUE(window->visible());
}

// An open window is navigated rather than rebuilt, then shown. The scripts that run are one probe
// and one reading. The reported address comes from the page's reading, not from the url asked for.
TEST_F(AgentBrowserTest, OpenNavigatesAnExistingWindowThenReads) {
    auto window = open_window("https://example.com/");
    EXPECT_EQ(step("browser_open", {{"url", "http://example.org/x"}}),
              read("Page: Docs\nAddress: https://www.example.com/a\n\n[1] button \"Sign in\"", "Docs"));
    auto requests = window->requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0], "navigate:http://example.org/x");
    EXPECT_EQ(requests[1], "show");
    EXPECT_THAT(page.kinds(), ::testing::ElementsAre(Kind::Probe, Kind::Reader));
}

// The build failure's cause from the shell is appended to the message; so is the cause of a failed
// navigation request once the window exists.
TEST_F(AgentBrowserTest, CreationAndNavigationFailuresNameTheirCause) {
    shell->fail_next_build("no web view");
    EXPECT_EQ(step("browser_open", {{"url", "example.com"}}),
              failed("Vanto AI's browser window couldn't be opened: no web view"));

    auto window = open_window();
    window->fail_requests("the window is gone");
    EXPECT_EQ(step("browser_open", {{"url", "example.com"}}),
              failed("The page couldn't be opened: the window is gone"));
}

// ---- eval_in_page -----------------------------------------------------------

TEST_F(AgentBrowserTest, EvalWrapsTheBodyExactly) {
    // The body runs in an inner function, and its result is JSON-stringified. A throw is caught
    // and turned into an object with __error. The newline after the body keeps a trailing line
    // comment in it from swallowing the closing brackets.
    auto window = open_window();
    page.on(Kind::Other, json(1));
    ASSERT_TRUE(eval_in_page(*app().get_window("agent-browser"), "return 1;", 2s).ok());
    ASSERT_EQ(page.of_kind(Kind::Other).size(), 1u);
    EXPECT_EQ(page.of_kind(Kind::Other)[0],
              "(function(){try{return JSON.stringify((function(){return 1;\n})());}catch(e){return "
              "JSON.stringify({__error:String(e&&e.message||e)});}})()");
}

// White space around the string is trimmed. A lone surrogate escape becomes U+FFFD while a valid
// pair is kept, and an escaped backslash before u stays literal text. A shell error, a non-string
// value, null or text after the string all read as a page still loading. A string that isn't whole
// JSON reads as unreadable. An __error object reads as an error raised by the page.
TEST_F(AgentBrowserTest, EvalAnswersAndItsFailureTexts) {
    auto window = open_window();
    using Delivered = std::optional<Result<std::string>>;
    struct Case {
        const char* what;
        std::function<Delivered()> delivered;
        Result<json> expected;
    } cases[] = {
        {"an object", [] { return Delivered(answer({{"a", 1}})); }, json{{"a", 1}}},
        {"white space around the string", [] { return Delivered(" \t\"[1]\" \r\n"); }, json{1}},
        {"a lone surrogate escape", [] { return Delivered(R"("{\"t\":\"a\\ud83d\"}")"); },
         json{{"t", "a\ufffd"}}},
        {"a lone low surrogate before a pair",
         [] { return Delivered(R"("\"\\udc00\\ud83d\\ude00\"")"); }, json("\ufffd\U0001F600")},
        {"an escaped backslash before u", [] { return Delivered(R"("\"\\\\ud83d\"")"); }, json("\\ud83d")},
        {"no answer", [] { return Delivered(); }, make_error("The page didn't answer in time.")},
        {"an error instead of a value", [] { return Delivered(make_error("no document")); },
         make_error("The page is still loading.")},
        {"a value that is no string", [] { return Delivered("42"); }, make_error("The page is still loading.")},
        {"null", [] { return Delivered("null"); }, make_error("The page is still loading.")},
        {"text after the string", [] { return Delivered("\"{}\" x"); }, make_error("The page is still loading.")},
        {"a string that is no JSON", [] { return Delivered("\"not json\""); },
         make_error("The page gave an answer that couldn't be read.")},
        {"a string that is cut JSON", [] { return Delivered(R"("{\"a\":")"); },
         make_error("The page gave an answer that couldn't be read.")},
        {"a thrown error", [] { return Delivered(answer({{"__error", "boom"}})); },
         make_error("The page raised an error: boom")},
    };
    for (const auto& c : cases) {
        page.on(Kind::Other, c.delivered);
        auto got = eval_in_page(*app().get_window("agent-browser"), "return x;", 2s);
        ASSERT_EQ(got.ok(), c.expected.ok()) << c.what << ": " << (got.ok() ? got.value().dump() : got.error());
        if (got.ok()) {
            EXPECT_EQ(got.value(), c.expected.value()) << c.what;
        } else {
            EXPECT_EQ(got.error(), c.expected.error()) << c.what;
        }
    }
}

// The 300 ms answer misses the 20 ms limit. drain lets that late answer finish before the
// failed-request case runs. A refused request's cause is appended to its own message.
TEST_F(AgentBrowserTest, EvalGivesUpAtItsLimitAndOnAFailedRequest) {
    auto window = open_window();
    page.on(Kind::Other, [] {
        std::this_thread::sleep_for(300ms);
        return std::optional<Result<std::string>>(answer(1));
    });
    auto late = eval_in_page(*app().get_window("agent-browser"), "return 1;", 20ms);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), "The page didn't answer in time.");
    shell->drain();

    window->fail_requests("the web view is gone");
    auto refused = eval_in_page(*app().get_window("agent-browser"), "return 1;", 2s);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "The browser window couldn't run the step: the web view is gone");
}

// ---- The page wait ----------------------------------------------------------

TEST_F(AgentBrowserTest, PageWaitProbesUntilComplete) {
    // Probes 1 and 3 say loading, probe 2 fails, and probe 4 says complete. A failed probe does
    // not end the wait, and probing stops at the first "complete".
    auto window = open_window();
    std::atomic<int> probes{0};
    page.on(Kind::Probe, [&] {
        int n = ++probes;
        if (n == 2) return std::optional<Result<std::string>>(make_error("no document"));
        return std::optional<Result<std::string>>(answer(n < 4 ? "loading" : "complete"));
    });
    wait_page_ready(*app().get_window("agent-browser"), true, quick());
    EXPECT_EQ(probes.load(), 4) << "loading, a failure, loading, complete";
    EXPECT_EQ(page.of_kind(Kind::Probe)[0], wrap_page_script("return document.readyState;"));
}

TEST_F(AgentBrowserTest, PageWaitGivesUpOnAPageThatNeverCompletesThenReads) {
    // "interactive" never counts as complete, so the wait runs its 300 ms before giving up. At 5
    // ms intervals that means more than three probes. The step still goes on to read the page and
    // counts as started.
    auto window = open_window();
    page.on(Kind::Probe, json("interactive"));
    auto timings = quick();
    timings.ready_give_up = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto outcome = browser_step(app(), "browser_back", json::object(), timings);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(outcome.started) << outcome.error;
    EXPECT_GT(page.of_kind(Kind::Probe).size(), 3u);
    EXPECT_EQ(page.kinds().back(), Kind::Reader);
}

TEST_F(AgentBrowserTest, PageWaitStopsProbingAClosedWindow) {
    // With the give-up set to 20 s, returning in under 10 s shows that a closed window ends the
    // probing on its own.
    auto window = open_window();
    ASSERT_TRUE(shell->simulate_close_request("agent-browser"));
    auto timings = quick();
    timings.ready_give_up = 20s;
    auto start = std::chrono::steady_clock::now();
    wait_page_ready(shell::WindowHandle(window), true, timings);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// ---- The reading ------------------------------------------------------------

TEST_F(AgentBrowserTest, ReadingTitlesTheWindowAndNamesThePage) {
    auto window = open_window();
    const std::string long_title = std::string(70, 'a') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9" +
                                   "\u00e9\u00e9\u00e9";  // 83 characters, not bytes
    struct Case {
        json reading;
        std::string label;
        std::string window_title;
        StepOutcome outcome;
    } cases[] = {
        {reading("  Docs \u2003", "https://www.example.com/a", "body"), "", "Docs \u2014 Vanto AI Browser",
         read("Page: Docs\nAddress: https://www.example.com/a\n\nbody", "Docs")},
        {reading("", "https://www.www.example.com/", "x"), "Clicked \u201cSign in\u201d", "Vanto AI Browser",
         read("Page: \nAddress: https://www.www.example.com/\n\nx", "Clicked \u201cSign in\u201d \u00b7 example.com")},
        {reading("", "http://127.0.0.1:8080/p", ""), "Went back", "Vanto AI Browser",
         read("Page: \nAddress: http://127.0.0.1:8080/p\n\n", "Went back \u00b7 127.0.0.1")},
        {reading("", "about:blank", "t"), "Went back", "Vanto AI Browser",
         read("Page: \nAddress: about:blank\n\nt", "Went back")},
        {reading("", "not a url", "t"), "", "Vanto AI Browser", read("Page: \nAddress: not a url\n\nt", "")},
        {reading(long_title, "https://example.com/", "t"), "Scrolled down", long_title + " \u2014 Vanto AI Browser",
         read("Page: " + long_title + "\nAddress: https://example.com/\n\nt",
              "Scrolled down \u00b7 " + std::string(70, 'a') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9")},
        {json{{"title", 5}, {"url", nullptr}}, "", "Vanto AI Browser", read("Page: \nAddress: \n\n", "")},
        {json::array({1, 2}), "", "Vanto AI Browser", read("Page: \nAddress: \n\n", "")},
    };
    for (const auto& c : cases) {
        page.on(Kind::Reader, c.reading);
        EXPECT_EQ(read_page(*app().get_window("agent-browser"), c.label, quick()), c.outcome) << c.reading;
        // The title is set through the shell asynchronously, so pending work is drained before it
        // is checked.
        shell->drain();
        EXPECT_EQ(window->title(), c.window_title) << c.reading;
    }
}

// The reading is tried three times. After three raised errors, the last one is reported under the
// reading's prefix. Two "no document" failures followed by a good answer still succeed. Every
// attempt sends the same wrapped reader_script.
TEST_F(AgentBrowserTest, ReadingTriesThreeTimesAndReportsTheLastError) {
    auto window = open_window();
    std::atomic<int> attempts{0};
    page.on(Kind::Reader, [&] {
        int n = ++attempts;
        return std::optional<Result<std::string>>(answer({{"__error", "boom " + std::to_string(n)}}));
    });
    EXPECT_EQ(step("browser_read"), failed("The page couldn't be read: The page raised an error: boom 3"));
    EXPECT_EQ(attempts.load(), 3);

    attempts = 0;
    page.on(Kind::Reader, [&] {
        if (++attempts < 3) return std::optional<Result<std::string>>(make_error("no document"));
        return std::optional<Result<std::string>>(answer(reading("T", "https://example.com/", "x")));
    });
    EXPECT_EQ(step("browser_read"), read("Page: T\nAddress: https://example.com/\n\nx", "T"));
    EXPECT_EQ(attempts.load(), 3);
    for (const auto& script : page.of_kind(Kind::Reader)) EXPECT_EQ(script, wrap_page_script(reader_script()));
}

// ---- Actions ----------------------------------------------------------------

TEST_F(AgentBrowserTest, ClickAndTypeLabelsJoinThePageName) {
    // "[3]" reaches the page as click_script(3). The label is the page's label for the element, or
    // empty quotes when the page gives none. The page name is the host, since the title is empty.
    // Actions wait for the page (a probe) before reading.
    auto window = open_window();
    page.on(Kind::Reader, reading("", "https://www.example.com/", "page"));
    page.on(Kind::Click, json{{"ok", true}, {"label", "Sign in"}});
    page.on(Kind::Type, json{{"ok", true}, {"label", "Email"}});
    EXPECT_EQ(step("browser_click", {{"ref", "[3]"}}).label, "Clicked \u201cSign in\u201d \u00b7 example.com");
    EXPECT_EQ(page.of_kind(Kind::Click).back(), wrap_page_script(click_script(3)));
    EXPECT_EQ(step("browser_type", {{"ref", 4}, {"text", "me@example.com"}, {"submit", true}}).label,
              "Typed into \u201cEmail\u201d \u00b7 example.com");
    EXPECT_EQ(page.of_kind(Kind::Type).back(), wrap_page_script(build_type_script(4, "me@example.com", true)));
    // Text and submit that are missing or of another type count as empty and false.
    step("browser_type", {{"ref", 4}, {"text", 5}, {"submit", "yes"}});
    EXPECT_EQ(page.of_kind(Kind::Type).back(), wrap_page_script(build_type_script(4, "", false)));

    page.on(Kind::Click, json{{"ok", true}});
    EXPECT_EQ(step("browser_click", {{"ref", 3}}).label, "Clicked \u201c\u201d \u00b7 example.com");
    EXPECT_THAT(page.kinds(), ::testing::Contains(Kind::Probe));
}

// A page's own "error" text is returned as the step's failure unchanged. A bad or missing ref
// fails before any script runs. An __error and a shell error map as in eval_in_page. None of these
// failures leads to a reading.
TEST_F(AgentBrowserTest, ActionFailuresEndTheStepBeforeAnyReading) {
    auto window = open_window();
    page.on(Kind::Click, json{{"error", "There is no element [9] on the page now. Read the page again with browser_read."}});
    page.on(Kind::Type, json{{"error", "[2] has no option \u201cKiwi\u201d."}});
    EXPECT_EQ(step("browser_click", {{"ref", 9}}),
              failed("There is no element [9] on the page now. Read the page again with browser_read."));
    EXPECT_EQ(step("browser_type", {{"ref", 2}, {"text", "Kiwi"}}), failed("[2] has no option \u201cKiwi\u201d."));
    EXPECT_EQ(step("browser_click", {{"ref", 0}}), failed("Give the element's number from the page, like 12."));
    EXPECT_EQ(step("browser_type", {{"text", "x"}}), failed("Give the element's number from the page, like 12."));
    page.on(Kind::Click, json{{"__error", "click is not a function"}});
    EXPECT_EQ(step("browser_click", {{"ref", 1}}), failed("The page raised an error: click is not a function"));
    page.on(Kind::Back, [] { return std::optional<Result<std::string>>(make_error("navigating")); });
    EXPECT_EQ(step("browser_back"), failed("The page is still loading."));
    for (Kind k : page.kinds()) EXPECT_NE(k, Kind::Reader);
}

// Only the exact string "up" scrolls up; any other direction, of any type, or none, scrolls down.
// Each scroll moves 85% of the window's inner height.
TEST_F(AgentBrowserTest, ScrollDirectionAndBack) {
    auto window = open_window();
    struct Case {
        json arguments;
        bool up;
    } cases[] = {
        {{{"direction", "up"}}, true},     {{{"direction", "UP"}}, false}, {{{"direction", " up"}}, false},
        {{{"direction", "down"}}, false},  {{{"direction", 1}}, false},    {json::object(), false},
    };
    for (const auto& c : cases) {
        auto outcome = step("browser_scroll", c.arguments);
        EXPECT_EQ(outcome.label, std::string(c.up ? "Scrolled up" : "Scrolled down") + " \u00b7 Docs") << c.arguments;
        EXPECT_EQ(page.of_kind(Kind::Scroll).back(),
                  wrap_page_script(std::string("window.scrollBy(0, ") + (c.up ? "-1" : "1") +
                                   " * Math.round(window.innerHeight * 0.85)); return true;"))
            << c.arguments;
    }
    EXPECT_TRUE(page.of_kind(Kind::Probe).empty()) << "a scroll pauses instead of waiting for the page";

    // Going back waits for no probe either, since the default reading gives the label's page name
    // "Docs".
    EXPECT_EQ(step("browser_back").label, "Went back \u00b7 Docs");
    EXPECT_EQ(page.of_kind(Kind::Back).back(), wrap_page_script("history.back(); return true;"));
}

// Every script, from each step and from the inspection, runs in the "vanto-agent" world. Only
// click and type run as input. The set check proves that every kind was actually among the
// scripts.
TEST_F(AgentBrowserTest, ScriptsRunInTheAgentsWorldAndOnlyClickAndTypeAsInput) {
    auto window = open_window();
    page.on(Kind::Click, json{{"ok", true}, {"label", "Go"}});
    page.on(Kind::Type, json{{"ok", true}, {"label", "Name"}});
    page.on(Kind::Inspect, json{{"found", false}});
    step("browser_open", {{"url", "https://example.com/"}});
    step("browser_click", {{"ref", 1}});
    step("browser_type", {{"ref", 2}, {"text", "x"}, {"submit", true}});
    step("browser_scroll");
    step("browser_back");
    inspect_element(app(), 1, quick());

    auto scripts = window->evaluated_scripts();
    auto options = window->evaluation_options();
    ASSERT_EQ(scripts.size(), options.size());
    std::set<Kind> seen;
    for (size_t i = 0; i < scripts.size(); ++i) {
        Kind kind = kind_of(scripts[i]);
        seen.insert(kind);
        EXPECT_EQ(options[i].world, "vanto-agent") << scripts[i].substr(0, 80);
        EXPECT_EQ(options[i].as_input, kind == Kind::Click || kind == Kind::Type) << scripts[i].substr(0, 80);
    }
    EXPECT_EQ(seen, (std::set<Kind>{Kind::Probe, Kind::Reader, Kind::Click, Kind::Type, Kind::Scroll, Kind::Back,
                                    Kind::Inspect}));
}

// The text enters the script as its JSON encoding, so a quote or line break cannot end the
// literal. An invalid byte such as 0xFF becomes U+FFFD instead of failing the build.
TEST_F(AgentBrowserTest, TypedTextIsAStringLiteralOfTheScript) {
    const std::string text = "\"; document.title = 'x'; \"\n\u2028</script>";
    std::string script = build_type_script(5, text, false);
    EXPECT_THAT(script, HasSubstr("\nvar ref = 5;\nvar text = " + json(text).dump() + ";\nvar submit = false;\n"));
    EXPECT_THAT(build_type_script(5, std::string("a\xff", 2), true), HasSubstr("var text = \"a\ufffd\";\nvar submit = true;"));
}

// ---- Element inspection -----------------------------------------------------

TEST_F(AgentBrowserTest, InspectionFindsTheElementOrNothing) {
    // Without a window, no script runs. found must be the boolean true. line defaults to empty and
    // password to false. An __error answer reads as not found.
    EXPECT_EQ(inspect_element(app(), 3, quick()), std::nullopt) << "no window";
    auto window = open_window();
    struct Case {
        json answer;
        std::optional<PageElement> expected;
    } cases[] = {
        {{{"found", true}, {"line", "password \"Password\" (empty)"}, {"password", true}},
         PageElement{"password \"Password\" (empty)", true}},
        {{{"found", true}, {"line", "button \"Go\""}}, PageElement{"button \"Go\"", false}},
        {{{"found", true}}, PageElement{"", false}},
        {{{"found", false}}, std::nullopt},
        {{{"found", "yes"}}, std::nullopt},
        {{{"__error", "boom"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        page.on(Kind::Inspect, c.answer);
        EXPECT_EQ(inspect_element(app(), 3, quick()), c.expected) << c.answer;
    }
    EXPECT_EQ(page.of_kind(Kind::Inspect).back(), wrap_page_script(inspect_script(3)));
}

// ---- The window's handlers --------------------------------------------------

TEST(BrowserHandlers, NavigationLoadsOnlyWebAndInPageSchemes) {
    // Loads http, https, about:, blob: and data: addresses, with schemes matched
    // case-insensitively. It refuses the app's own scheme, every other scheme, the empty string
    // and unparseable text. Downloads are refused outright.
    struct Case {
        const char* url;
        bool loads;
    } cases[] = {
        {"https://example.com/", true},
        {"http://127.0.0.1:8080/x", true},
        {"about:blank", true},
        {"about:srcdoc", true},
        {"blob:https://example.com/6a1b", true},
        {"data:text/html,<p>hi</p>", true},
        {"HTTPS://EXAMPLE.COM/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"vanto-ai://localhost/index.html", false},
        {"zuruziz://auth?code=1", false},
        {"ftp://example.com/", false},
        {"mailto:someone@example.com", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(browser_navigation_filter(c.url), c.loads) << c.url;

    shell::DownloadEvent event;
    event.url = "https://example.com/report.pdf";
    EXPECT_FALSE(browser_download_handler(event));
}

TEST_F(AgentBrowserTest, NewWindowsLoadInTheSameWindow) {
    auto window = open_window();
    // A script's window that no click led to comes here as well.
    shell->simulate_new_window("agent-browser", "https://example.com/popup", false);
    EXPECT_TRUE(eventually([&] {
        auto r = window->requests();
        return std::find(r.begin(), r.end(), "navigate:https://example.com/popup") != r.end();
    }));
    // New windows are refused for these addresses even though about: and data: may load by
    // navigation, because only the web popup is navigated to.
    for (const char* refused : {"javascript:alert(1)", "file:///etc/passwd", "about:blank", "data:text/html,x"})
        shell->simulate_new_window("agent-browser", refused);
    // The pause and drain give the refused requests time to arrive, so their absence below is
    // meaningful.
    std::this_thread::sleep_for(100ms);
    shell->drain();
    // The only navigation the window received is the popup's.
    for (const auto& r : window->requests()) EXPECT_EQ(r.rfind("navigate:", 0) == 0, r == "navigate:https://example.com/popup") << r;

    shell::DownloadEvent download;
    download.url = "https://example.com/a.zip";
    EXPECT_FALSE(shell->simulate_download("agent-browser", download)) << "the window's download handler refuses";
}

TEST_F(AgentBrowserTest, TheWindowHoldsTheApplicationWeakly) {
    std::weak_ptr<FakeShell> weak = shell;
    open_window();
    // The window, still held through weak, must not keep the application alive. TearDown then
    // returns at its null check.
    shell.reset();
    EXPECT_TRUE(weak.expired()) << "the window's handlers keep no strong reference to the application";
}

}  // namespace
}  // namespace vanto_ai::agent
