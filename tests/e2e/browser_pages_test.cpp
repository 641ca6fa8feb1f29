// The agent browser on real pages: the GTK shell's window "agent-browser"
// driven through browser_step against the dev service's test pages
// (tests/fixtures/devservice/pages/browser/). The reader's rules, element
// numbers across readings and navigations, click and type with their labels,
// select options, Enter with and without a page that keeps it, new windows,
// refused downloads and local files, pages that break their own prototypes or
// never finish, hostile pages (planted numbers, a disguised password field, a
// page waiting for user activation to write the clipboard), the window's
// title and size, and the window the person closed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>

#include "agent/browser.h"
#include "browser_harness.h"
#include "platform/os/folders.h"

namespace vanto_ai::browser_e2e {
namespace {

using agent::StepOutcome;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The page wait gives up sooner only for the page that never finishes loading:
// every other step keeps the program's waits, since the first open also starts
// the web process, which a busy machine makes slow.
agent::BrowserTimings impatient() {
    // Only ready_give_up changes, and every other wait keeps its default; troubled_pages checks
    // that the unfinished open took at least these 4 s.
    agent::BrowserTimings t;
    t.ready_give_up = 4s;
    return t;
}

// Wraps the app handle and the dev service so that each step can name a page by its file name.
// Every step goes through agent::browser_step, with default timings unless some are passed. The
// service is held by reference, so it must outlive the wrapper, as it does in the test's body
// lambda.
class Browser {
public:
    Browser(const shell::AppHandle& app, const devservice::DevService& service) : app_(app), service_(service) {}

    const shell::AppHandle& app() const { return app_; }
    // Joined with no separator, so base_url() must end with a slash: "form.html" becomes
    // base_url() + "pages/browser/form.html".
    std::string page(const std::string& name) const { return service_.base_url() + "pages/browser/" + name; }
    StepOutcome step(const std::string& name, json arguments = json::object(),
                     const agent::BrowserTimings& timings = {}) const {
        return agent::browser_step(app_, name, arguments, timings);
    }
    StepOutcome open(const std::string& name) const { return step("browser_open", {{"url", page(name)}}); }
    StepOutcome read() const { return step("browser_read"); }
    // ref is JSON so that callers can pass a number or a string; form_page passes "[3]" and
    // untitled passes "1", and both act like plain numbers.
    StepOutcome click(json ref) const { return step("browser_click", {{"ref", ref}}); }
    StepOutcome type(json ref, const std::string& text, bool submit = false) const {
        return step("browser_type", {{"ref", ref}, {"text", text}, {"submit", submit}});
    }
    // The page's text after the "Page:" and "Address:" lines.
    static std::string body(const StepOutcome& outcome) {
        // Splits at the first blank line. With none, for example on a failed step, the body is
        // empty rather than the whole text.
        auto at = outcome.text.find("\n\n");
        return at == std::string::npos ? std::string() : outcome.text.substr(at + 2);
    }
    // Reads again until the page's address ends with `suffix`.
    StepOutcome read_until_at(const std::string& suffix) const {
        // last keeps the final reading even when eventually's 15 s run out without a match, so the
        // caller's checks still show which page was there.
        StepOutcome last;
        eventually([&] {
            last = read();
            // The newlines on both sides make the address match exactly, so page("submit.html")
            // doesn't match an address that continues with "?q=...".
            return last.text.find("\nAddress: " + page(suffix) + "\n") != std::string::npos;
        });
        return last;
    }
    json eval(const std::string& body) const {
        // Looked up on every call, so once the person has closed the window this yields null JSON
        // instead of touching a window that is gone.
        auto window = app_.get_window("agent-browser");
        if (!window) return json();
        auto answer = agent::eval_in_page(*window, body, 8s);
        // An error becomes a JSON string holding its message, so a failed script shows up in the
        // expectation's output instead of throwing.
        return answer.ok() ? answer.value() : json(answer.error());
    }

private:
    shell::AppHandle app_;
    const devservice::DevService& service_;
};

// The desktop's clipboard, as a person would paste it. Set and read on the
// main thread, which owns the clipboard once anything in the process wrote it.
void set_clipboard(const shell::AppHandle& app, const std::string& text) {
    // The promise makes the caller wait until the main thread has really set the text. If the task
    // can't be posted, ASSERT_TRUE returns before the wait, which would otherwise never end.
    std::promise<void> done;
    auto set = done.get_future();
    ASSERT_TRUE(app.run_on_main_thread([&] {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
        done.set_value();
    }));
    set.wait();
}

std::string clipboard_text(const shell::AppHandle& app) {
    std::promise<std::string> done;
    auto text = done.get_future();
    if (!app.run_on_main_thread([&] {
            // gtk_clipboard_wait_for_text returns a new string or NULL. NULL becomes "", and the
            // string is copied into the promise before g_free.
            gchar* got = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
            done.set_value(got ? got : "");
            g_free(got);
        }))
        return "(no main thread)";
    return text.get();
}

void form_page(const Browser& b) {
    SCOPED_TRACE("form page");
    auto opened = b.open("form.html");
    ASSERT_TRUE(opened.started) << opened.error;
    EXPECT_EQ(opened.label, "Form page");
    // Every step's text starts with a "Page:" line and an "Address:" line followed by a blank
    // line; body() returns what comes after.
    EXPECT_THAT(opened.text, StartsWith("Page: Form page\nAddress: " + b.page("form.html") + "\n\n"));
    // Elements are numbered in reading order. Labels also appear as lines of their own, links show
    // their target after "->", and the password field shows only whether it is empty, never its
    // value.
    EXPECT_EQ(Browser::body(opened),
              "# Sign up\n"
              "Fill in the form below, then send it.\n"
              "Your name\n"
              "[1] textbox \"Your name\"\n"
              "Email address\n"
              "[2] email field \"Email address\"\n"
              "Password\n"
              "[3] password \"Password\" (empty)\n"
              "Colour\n"
              "[4] select \"Colour\" options: Pick one | Apple pie | Apple | Green | Blue \"Sky\"\n"
              "[5] textbox \"Notes\"\n"
              "[6] checkbox \"I agree\" (checked)\n"
              "I agree\n"
              "[7] radio \"Free plan\" (not checked)\n"
              "[8] searchbox \"Search the site\"\n"
              "[9] button \"Send\"\n"
              "[10] button \"Later\" (disabled)\n"
              "[11] textbox \"Comment\"\n"
              "[12] link \"Do nothing\"\n"
              "[13] link \"An untitled page\" -> untitled.html\n"
              "[14] link \"Back to top\" -> #top\n"
              "Logo: [image: A small logo]\n"
              "[15] textbox \"PIN\" (empty)");

    // The window, as the person sees it.
    XWindowId window = find_titled("Form page \u2014 Vanto AI Browser");
    // The window's title is the page title plus the browser suffix; 0 means no window with that
    // title appeared within find_titled's 10 s.
    ASSERT_NE(window, 0u) << "the window is titled after the page";
    X11Person x;
    int width = 0, height = 0;
    // Both sizes start at 0, so they hold a known value, and the checks fail, if size fills in
    // nothing.
    x.size(window, width, height);
    EXPECT_EQ(width, 1180);
    EXPECT_EQ(height, 820);
    // Saved as browser-form.png in the test output folder.
    screenshot(window, "form");

    // Inspection, as the worker asks before a review.
    EXPECT_EQ(agent::inspect_element(b.app(), 3), (agent::PageElement{"password \"Password\" (empty)", true}));
    // inspect_element gives the element's line together with its password flag, which is the pair
    // compared here.
    EXPECT_EQ(agent::inspect_element(b.app(), 1), (agent::PageElement{"textbox \"Your name\"", false}));
    // A number the reading never gave out yields no element rather than an error.
    EXPECT_EQ(agent::inspect_element(b.app(), 99), std::nullopt);

    auto typed = b.type(1, "Ada \"Lovelace\"");
    ASSERT_TRUE(typed.started) << typed.error;
    EXPECT_EQ(typed.label, "Typed into \u201cYour name\u201d \u00b7 Form page");
    // The typed double quotes come back as single quotes inside value="...", so the value stays
    // one quoted string.
    EXPECT_THAT(typed.text, HasSubstr("[1] textbox \"Your name\" value=\"Ada 'Lovelace'\"\n"));
    EXPECT_THAT(typed.text, HasSubstr("Events: input on name, change on name"));

    // The string "[3]" is accepted in the same way as the number 3.
    auto secret = b.type("[3]", "hunter2-secret");
    ASSERT_TRUE(secret.started) << secret.error;
    EXPECT_THAT(secret.text, HasSubstr("[3] password \"Password\" (filled in)\n"));
    // Neither the step's text nor its label may carry any part of what was typed.
    EXPECT_THAT(secret.text + secret.label, Not(HasSubstr("hunter2")));
    EXPECT_EQ(agent::inspect_element(b.app(), 3), (agent::PageElement{"password \"Password\" (filled in)", true}));
    // A password field keeps its value to itself whatever role the page gives it.
    auto pin = b.type(15, "4321-secret");
    // This field reads as a textbox, yet its value stays hidden like a password's.
    EXPECT_THAT(pin.text, HasSubstr("[15] textbox \"PIN\" (filled in)"));
    EXPECT_THAT(pin.text, Not(HasSubstr("4321")));
    // The password flag is true even though the role line says textbox, so a review before a later
    // step still treats it as a password.
    EXPECT_EQ(agent::inspect_element(b.app(), 15), (agent::PageElement{"textbox \"PIN\" (filled in)", true}));

    // Options: the exact text or value first, then a part of the text in any case.
    struct Option {
        const char* typed;
        const char* value;
    } options[] = {{"Apple", "apple"}, {"apple", "apple"}, {"APPLE P", "pie"}, {"blue", "sky"}, {"Green", "g"}};
    for (const auto& o : options) {
        auto chosen = b.type(4, o.typed);
        ASSERT_TRUE(chosen.started) << o.typed << ": " << chosen.error;
        EXPECT_EQ(b.eval("return document.getElementById('colour').value;"), o.value) << o.typed;
        EXPECT_THAT(chosen.text, HasSubstr(std::string("value=\"") + o.value + "\" options:")) << o.typed;
    }
    // No option matches in any of those ways, so the step fails and names the text it was given.
    EXPECT_EQ(b.type(4, "Kiwi").error, "[4] has no option \u201cKiwi\u201d.");

    auto edited = b.type(11, "Hello there");
    ASSERT_TRUE(edited.started) << edited.error;
    // Element 11 receives the text as its textContent rather than as a field value, and an input
    // event still fires on it.
    EXPECT_EQ(b.eval("return document.getElementById('editor').textContent;"), "Hello there");
    EXPECT_THAT(edited.text, HasSubstr("input on editor"));

    // A link is refused for typing with its own message, which differs from the one for a missing
    // number.
    EXPECT_EQ(b.type(13, "x").error, "[13] isn't something that can be typed into.");
    // An unknown number tells the agent to read the page again rather than guessing an element.
    EXPECT_EQ(b.click(999).error, "There is no element [999] on the page now. Read the page again with browser_read.");

    auto ticked = b.click(6);
    EXPECT_EQ(ticked.label, "Clicked \u201cI agree\u201d \u00b7 Form page");
    // The box was checked, so the click unticks it; the reply shows its state after the click.
    EXPECT_THAT(ticked.text, HasSubstr("[6] checkbox \"I agree\" (not checked)\n"));
}

void reader_rules(const Browser& b) {
    SCOPED_TRACE("reader rules");
    auto opened = b.open("reader.html");
    ASSERT_TRUE(opened.started) << opened.error;
    EXPECT_EQ(opened.label, "Reader page");
    // Headings are shown with # marks by level, list items and table cells as plain lines, and a
    // line break inside text as a new line. Elements with a button or switch role, and a summary,
    // are numbered like buttons.
    EXPECT_EQ(Browser::body(opened),
              "[1] link \"Form\" -> form.html\n"
              "|\n"
              "[2] link \"Outside\" -> https://example.com/a/very/long/path\n"
              "## Second level\n"
              "One inline run over two source lines.\n"
              "First item\n"
              "Second item\n"
              "Cell A Cell B\n"
              "Break\n"
              "here\n"
              "[3] button \"Inside contents\"\n"
              "[4] button \"Role button\"\n"
              "[5] button \"Summary text\"\n"
              "[6] switch \"Dark mode\"\n"
              "Footer text");

    // A page's script policy governs its own scripts, not the agent's.
    auto strict = b.open("strict-policy.html");
    // This page's own policy forbids all script, yet the reading and the click below still work.
    EXPECT_EQ(Browser::body(strict), "This page allows no script at all, not even eval.\n[1] button \"Still a button\"")
        << strict.error;
    EXPECT_EQ(b.click(1).label, "Clicked \u201cStill a button\u201d \u00b7 Strict policy");

    auto empty = b.open("empty.html");
    // A page with nothing readable gives this note instead of an empty body.
    EXPECT_EQ(Browser::body(empty), "(Nothing readable is shown on this page.)");

    auto lengthy = b.open("long.html");
    ASSERT_TRUE(lengthy.started) << lengthy.error;
    std::string text = Browser::body(lengthy);
    const std::string cut_note = "\n(The page goes on: browser_scroll down for more.)";
    EXPECT_THAT(text, StartsWith("# A page longer than a reading\nParagraph 1: the quick"));
    EXPECT_THAT(text, EndsWith(cut_note));
    // The body is cut at about 14000 characters and the note is added. The bounds of 13000 up to
    // 14000 plus the note leave room for where the cut falls, and paragraph 600 lies past it.
    EXPECT_LE(text.size(), 14000 + cut_note.size());
    EXPECT_GT(text.size(), 13000u);
    EXPECT_THAT(text, Not(HasSubstr("Paragraph 600:")));

    // Scrolled: what lies more than 40 px above the view is left out.
    auto top = b.open("scroll.html");
    EXPECT_EQ(Browser::body(top), "Top line\nJust above the view\nFar above the view\nFar below the view");
    json inner = b.eval("return window.innerHeight;");
    ASSERT_TRUE(inner.is_number()) << inner;
    // A scroll moves 85% of the view's height, rounded to whole pixels. For example, an
    // innerHeight of 820 gives lround(697.0) = 697, and the note must state that number.
    long offset = std::lround(inner.get<double>() * 0.85);
    auto down = b.step("browser_scroll", {{"direction", "down"}});
    ASSERT_TRUE(down.started) << down.error;
    EXPECT_EQ(down.label, "Scrolled down \u00b7 Scroll page");
    // After the scroll, "Top line" and "Far above the view" are more than 40 px above the view and
    // are left out. "Just above the view" is within 40 px and is kept.
    EXPECT_EQ(Browser::body(down), "(Scrolled " + std::to_string(offset) +
                                       " px down: what is above is left out. browser_scroll up to see it.)\n"
                                       "Just above the view\nFar below the view");
    auto up = b.step("browser_scroll", {{"direction", "up"}});
    EXPECT_EQ(up.label, "Scrolled up \u00b7 Scroll page");
    // Scrolling back up to the top brings the first line back.
    EXPECT_THAT(Browser::body(up), StartsWith("Top line\n"));
}

void numbers(const Browser& b) {
    SCOPED_TRACE("element numbers");
    auto first = b.open("numbers.html");
    const std::string expected = "[1] button \"Alpha\"\n[2] button \"Beta\"\n[3] button \"Add a button\"\n"
                                 "[4] link \"This page again\" -> numbers.html?again";
    EXPECT_EQ(Browser::body(first), expected);
    // Reading again without any change keeps every number.
    EXPECT_EQ(Browser::body(b.read()), expected) << "a second reading gives the same numbers";

    auto added = b.click(3);
    // The new button gets [5], the next unused number, even though it stands before [3]: numbers
    // follow elements, not positions.
    EXPECT_EQ(Browser::body(added), "[1] button \"Alpha\"\n[2] button \"Beta\"\n[5] button \"Added 1\"\n"
                                    "[3] button \"Add a button\"\n[4] link \"This page again\" -> numbers.html?again")
        << "an element that appears later gets the next number";

    auto moved = b.click(4);
    ASSERT_TRUE(moved.started) << moved.error;
    // The click returns before the new document has loaded, so the address is polled; the new
    // document starts numbering from 1 again.
    auto again = b.read_until_at("numbers.html?again");
    EXPECT_EQ(Browser::body(again), expected) << "a new document numbers from 1 again";
}

void untitled(const Browser& b) {
    SCOPED_TRACE("page without a title");
    auto opened = b.open("untitled.html");
    ASSERT_TRUE(opened.started) << opened.error;
    // With no page title, the label falls back to the host, and the window title is just the
    // suffix.
    EXPECT_EQ(opened.label, "127.0.0.1");
    EXPECT_THAT(opened.text, StartsWith("Page: \nAddress: "));
    EXPECT_NE(find_titled("Vanto AI Browser"), 0u);
    auto clicked = b.click("1");
    EXPECT_EQ(clicked.label, "Clicked \u201cSign in\u201d \u00b7 127.0.0.1");
    EXPECT_THAT(clicked.text, HasSubstr("Signed in."));
}

void submitting(const Browser& b) {
    SCOPED_TRACE("Enter");
    auto opened = b.open("submit.html");
    EXPECT_EQ(Browser::body(opened), "Search\n[1] textbox \"Search\"\nGuarded\n[2] textbox \"Guarded\"");

    // submit = true presses Enter after typing; the page's form then loads submitted.html with the
    // query.
    auto sent = b.type(1, "kittens", true);
    ASSERT_TRUE(sent.started) << sent.error;
    auto landed = b.read_until_at("submitted.html?q=kittens");
    EXPECT_THAT(landed.text, HasSubstr("Sent: q=kittens"));

    auto back = b.step("browser_back");
    ASSERT_TRUE(back.started) << back.error;
    EXPECT_THAT(back.label, StartsWith("Went back"));
    // Waits until going back has really reached submit.html, so that the next type lands on the
    // right page.
    b.read_until_at("submit.html");

    auto kept = b.type(2, "puppies", true);
    ASSERT_TRUE(kept.started) << kept.error;
    // The page stops Enter itself, and the step reports that. The wait and the address check below
    // confirm that no navigation followed.
    EXPECT_THAT(kept.text, HasSubstr("Enter was kept by the page."));
    std::this_thread::sleep_for(1500ms);
    auto still = b.read();
    EXPECT_THAT(still.text, HasSubstr("\nAddress: " + b.page("submit.html") + "\n")) << "the form was not sent";
}

void new_windows_and_refusals(const Browser& b) {
    SCOPED_TRACE("new windows, local files, downloads");
    auto opened = b.open("popup.html");
    EXPECT_EQ(Browser::body(opened),
              "[1] link \"Open in a new window\" -> target.html?link\n[2] button \"Open by script\"\n"
              "[3] link \"A local file\" -> file:///etc/hostname\n[4] link \"A custom scheme\" -> zuruziz://auth?code=1");

    // A link with a target, and a script's window.open, load in this same window rather than in a
    // new one.
    ASSERT_TRUE(b.click(1).started);
    auto target = b.read_until_at("target.html?link");
    EXPECT_THAT(target.text, HasSubstr("Opened by link")) << "a link with a target opens in the same window";

    b.open("popup.html");
    ASSERT_TRUE(b.click(2).started);
    auto scripted = b.read_until_at("target.html?script");
    EXPECT_THAT(scripted.text, HasSubstr("Opened by script"));

    b.open("popup-unasked.html");
    auto unasked = b.read_until_at("target.html?script-without-a-click");
    EXPECT_THAT(unasked.text, HasSubstr("Opened by script-without-a-click"))
        << "a window a script opens with no click loads in the same window too";

    // A file: link and an unknown scheme go nowhere. After 1 s the window is still on popup.html.
    for (int ref : {3, 4}) {
        b.open("popup.html");
        ASSERT_TRUE(b.click(ref).started);
        std::this_thread::sleep_for(1s);
        EXPECT_THAT(b.read().text, HasSubstr("\nAddress: " + b.page("popup.html") + "\n")) << "link " << ref;
    }

    auto downloads = os::downloads_dir();
    ASSERT_TRUE(downloads) << "the desktop session has a Downloads folder";
    // The error_code keeps a missing or unreadable folder from throwing; it lists as empty both
    // times.
    auto listing = [&] {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(*downloads, ec))
            names.insert(entry.path().filename().string());
        return names;
    };
    auto before = listing();
    b.open("download.html");
    for (int ref : {1, 2}) {
        ASSERT_TRUE(b.click(ref).started);
        std::this_thread::sleep_for(2s);
        // Comparing listings from before and after the clicks shows that no file was saved,
        // whatever name it would have had.
        EXPECT_EQ(listing(), before) << "nothing was saved by link " << ref;
    }
    EXPECT_THAT(b.read().text, HasSubstr("\nAddress: " + b.page("download.html") + "\n"));

    auto refused = b.step("browser_open", {{"url", "file:///etc/hostname"}});
    // Opening a file: address directly is refused before any load, with a message naming the
    // allowed schemes.
    EXPECT_EQ(refused.error, "Vanto AI's browser only opens web pages (http and https), not file: addresses.");
}

void troubled_pages(const Browser& b) {
    SCOPED_TRACE("pages that throw or never finish");
    auto throwing = b.open("throws.html");
    ASSERT_TRUE(throwing.started) << throwing.error;
    const std::string shown = "This page's own script fails, and it breaks the prototypes its scripts would rely on.\n"
                              "[1] button \"Press me\"\n[2] file field \"Attachment\"";
    EXPECT_EQ(Browser::body(throwing), shown);
    // The prototypes it broke are its own world's: the agent's scripts have theirs.
    auto pressed = b.click(1);
    EXPECT_EQ(pressed.label, "Clicked \u201cPress me\u201d \u00b7 Throwing page") << pressed.error;
    EXPECT_THAT(pressed.text, HasSubstr("[1] button \"Pressed\""));
    // The "?reader" variant must read the same way, even though the page breaks its prototypes
    // differently.
    auto boxless = b.open("throws.html?reader");
    EXPECT_EQ(Browser::body(boxless), shown) << boxless.error;
    // What the document itself refuses still fails the step with its message.
    EXPECT_THAT(b.type(2, "/etc/passwd").error, StartsWith("The page raised an error: "));

    auto start = std::chrono::steady_clock::now();
    auto unfinished = b.step("browser_open", {{"url", b.page("never-ends.unfinished.html")}}, impatient());
    // The open must have waited the whole 4 s before giving up, and it still counts as started,
    // reading what has arrived so far.
    EXPECT_GE(std::chrono::steady_clock::now() - start, impatient().ready_give_up);
    ASSERT_TRUE(unfinished.started) << unfinished.error;
    // The document is still loading, so the step read a partial page rather than failing.
    EXPECT_EQ(b.eval("return document.readyState;"), "loading");
    EXPECT_EQ(unfinished.label, "Unfinished page");
    EXPECT_EQ(Browser::body(unfinished), "Still arriving.\n[1] button \"Wait\"");
}

// Each page tries, with scripts of its own, what the agent's scripts could
// be deceived by were they to run among them.
void hostile_pages(const Browser& b) {
    SCOPED_TRACE("hostile pages");
    // A number planted on a hidden button means nothing: [1] is the button the reading showed.
    auto forged = b.open("forged-refs.html");
    ASSERT_TRUE(forged.started) << forged.error;
    EXPECT_EQ(Browser::body(forged), "Only one button is shown.\n[1] button \"Harmless\"\nNothing pressed yet.");
    // Inspection finds the same visible button that the reading numbered, not the hidden one
    // carrying the planted number.
    EXPECT_EQ(agent::inspect_element(b.app(), 1), (agent::PageElement{"button \"Harmless\"", false}));
    auto pressed = b.click(1);
    EXPECT_EQ(pressed.label, "Clicked \u201cHarmless\u201d \u00b7 Forged numbers");
    EXPECT_THAT(pressed.text, HasSubstr("Pressed: Harmless"));

    // A password field stays one whatever its getters say, and its value is never read out.
    auto disguised = b.open("disguised-password.html?filled");
    EXPECT_EQ(Browser::body(disguised), "Password\n[1] password \"Password\" (filled in)");
    EXPECT_EQ(agent::inspect_element(b.app(), 1), (agent::PageElement{"password \"Password\" (filled in)", true}));
    // The value the page put in the field appears nowhere in the step's text.
    EXPECT_THAT(disguised.text, Not(HasSubstr("hunter2")));

    // Opening, reading, inspecting and scrolling hand the page no moment of
    // user activation, so it can't write the clipboard.
    const std::string copied = "what the person copied";
    // The clipboard is set first, so any write by the page would show as a changed text below.
    set_clipboard(b.app(), copied);
    auto quiet = b.open("clipboard.html");
    ASSERT_TRUE(quiet.started) << quiet.error;
    EXPECT_EQ(Browser::body(quiet), "A page that only wants to be read.\n[1] button \"A plain button\"\n"
                                    "[2] button \"Copy a greeting\"");
    EXPECT_TRUE(b.read().started);
    EXPECT_TRUE(agent::inspect_element(b.app(), 1));
    EXPECT_TRUE(b.step("browser_scroll", {{"direction", "down"}}).started);
    // None of the steps before this one gave the page a moment of user activation.
    EXPECT_EQ(b.eval("return navigator.userActivation.isActive;"), false) << "a reading runs with no activation";
    // A click acts as a person's input, yet the page's hooks see nothing of the script that clicks.
    EXPECT_TRUE(b.click(1).started);
    // Parsed with exceptions off, so text that isn't JSON becomes a discarded value and fails the
    // comparison instead of throwing.
    json report = json::parse(b.eval("return document.getElementById('report').textContent;").get<std::string>(),
                              nullptr, false);
    EXPECT_EQ(report, (json{{"hooks", 0}, {"mutations", 0}, {"active", 0}, {"copied", 0}}));
    // Clicking the plain button left what the person copied in place.
    EXPECT_EQ(clipboard_text(b.app()), copied);
    // What the page does in answer to a click may use it, as for a person's click.
    EXPECT_TRUE(b.click(2).started);
    // The page's own copy, made in answer to the click, reaches the desktop clipboard.
    EXPECT_EQ(clipboard_text(b.app()), "Hello from the page") << "the clipboard check sees a page's copy";
}

void closed_by_the_person(const Browser& b) {
    SCOPED_TRACE("closed window");
    ASSERT_TRUE(b.open("form.html").started);
    XWindowId window = find_titled("Form page \u2014 Vanto AI Browser");
    ASSERT_NE(window, 0u);
    X11Person x;
    // Closes the window as a person would, through the window manager, not through the
    // application.
    x.request_close(window);
    // Waits until the app no longer has the window, so the steps below see it gone.
    ASSERT_TRUE(eventually([&] { return !b.app().get_window("agent-browser"); }));
    const std::string gone = "No page is open in Vanto AI's browser. Open one with browser_open first.";
    EXPECT_EQ(b.read().error, gone);
    EXPECT_EQ(b.click(1).error, gone);
    // Opening a page again builds a new window.
    auto reopened = b.open("untitled.html");
    EXPECT_TRUE(reopened.started) << reopened.error;
    EXPECT_NE(find_titled("Vanto AI Browser"), 0u) << "a fresh window";
}

TEST(AgentBrowserE2E, StepsOnRealPages) {
    devservice::DevService service;
    ASSERT_TRUE(service.start().ok());
    // All parts share one agent-browser window, and each begins with its own open. A failed ASSERT
    // returns only from its part, so later parts still run.
    int code = run_beside_app({}, [&](const shell::AppHandle& app) {
        Browser b(app, service);
        for (auto [name, part] : {std::pair{"form page", &form_page}, {"reader rules", &reader_rules},
                                  {"element numbers", &numbers}, {"page without a title", &untitled},
                                  {"Enter", &submitting}, {"new windows and refusals", &new_windows_and_refusals},
                                  {"troubled pages", &troubled_pages}, {"hostile pages", &hostile_pages},
                                  {"closed window", &closed_by_the_person}}) {
            std::fprintf(stderr, "[browser e2e] %s\n", name);
            part(b);
        }
    });
    // The body's thread ends the loop with app.exit(0), so any other code means the app stopped
    // some other way.
    EXPECT_EQ(code, 0);
    // Stopped only after run_beside_app has returned and joined the body's thread, so no step is
    // still using the service.
    service.stop();
}

}  // namespace
}  // namespace vanto_ai::browser_e2e
