/*
 * Carries out the agent browser's steps on one window labelled kBrowserWindowLabel. browser_step
 * maps a tool name to a Step, then finds or opens that window. Each step runs a page script
 * through eval_in_page, waits with wait_page_ready where a load may follow, and ends with
 * read_page, whose reading becomes the outcome. eval_in_page wraps each body so the page answers a
 * JSON string, blocks on a promise that the window's callback fulfils, and unpacks two JSON
 * layers. The window's configuration filters navigation, refuses downloads and sends new-window
 * requests back into the same window from a detached thread that holds the application weakly.
 */
#include "agent/browser.h"

#include <algorithm>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "agent/address.h"
#include "agent/page_scripts.h"
#include "agent/records.h"
#include "platform/text/utf8.h"
#include "platform/url/url.h"

namespace vanto_ai::agent {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Gives a pointer into `arguments`, valid only while that JSON lives; it is null when `arguments`
// isn't an object or lacks the key.
const json* member(const json& arguments, const char* key) {
    if (!arguments.is_object()) return nullptr;
    auto it = arguments.find(key);
    return it == arguments.end() ? nullptr : &*it;
}

// A missing member and a non-string member both give an empty string, so callers can't tell either
// one from "".
std::string text_member(const json& value, const char* key) {
    const json* found = member(value, key);
    return found && found->is_string() ? found->get<std::string>() : std::string();
}

// Only a JSON `true` counts: the string "true" or the number 1 gives false.
bool bool_member(const json& value, const char* key) {
    const json* found = member(value, key);
    return found && found->is_boolean() && found->get<bool>();
}

// Zero or negative durations skip the sleep, so timings of zero make every pause free.
void pause(std::chrono::milliseconds duration) {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

std::string in_quotes(std::string_view text) { return "\u201c" + std::string(text) + "\u201d"; }

// A JSON "\uXXXX" escape of a surrogate that has no partner (JavaScript
// strings may hold them, and cutting a text at a fixed length can make one)
// becomes U+FFFD, so the answer still reads. Escapes only: the text is scanned
// once, escape by escape.
std::string repair_lone_surrogates(std::string text) {
    auto hex_at = [&](size_t at) -> int {
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
        int value = 0;
        for (size_t i = at + 2; i < at + 6; ++i) {
            char c = text[i];
            int digit = c >= '0' && c <= '9' ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0) return -1;
            value = value * 16 + digit;
        }
        return value;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') continue;
        int unit = hex_at(i);
        if (unit < 0) {
            ++i;  // any other escape: skip the escaped character
            continue;
        }
        bool high = unit >= 0xD800 && unit <= 0xDBFF;
        bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        // A high surrogate counts as paired only when the very next six characters are a
        // low-surrogate escape. Adding 11, plus the loop's own increment, steps over both
        // 12-character escapes.
        if (high) {
            int next = hex_at(i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                i += 11;  // a proper pair
                continue;
            }
        }
        if (high || low) text.replace(i + 2, 4, "FFFD");
        i += 5;
    }
    return text;
}

// Nothing but JSON white space before the text's first character.
bool starts_as_string(std::string_view text) {
    // Leading JSON white space is allowed. A completion such as null, a number or an empty text
    // fails the check.
    size_t at = text.find_first_not_of(" \t\n\r");
    return at != std::string_view::npos && text[at] == '"';
}

// Steps by code points with text::decode_at, so the cut never splits a UTF-8 sequence. A
// zero-length decode still advances one byte, so the loop always ends. Example: "héllo" with count
// 2 gives "hé", which is 3 bytes.
std::string first_characters(std::string_view text, size_t count) {
    size_t at = 0;
    for (size_t n = 0; n < count && at < text.size(); ++n) {
        size_t length = 0;
        (void)text::decode_at(text, at, length);
        at += length == 0 ? 1 : length;
    }
    return std::string(text.substr(0, at));
}

// When either part is empty, the result is the other part alone. When both are present, it gives
// "label · name".
std::string join_label(std::string_view label, std::string_view short_name) {
    if (label.empty()) return std::string(short_name);
    if (short_name.empty()) return std::string(label);
    return std::string(label) + " \u00b7 " + std::string(short_name);
}

enum class Step { Open, Read, Click, Type, Scroll, Back };

std::optional<Step> step_of(std::string_view name) {
    if (name == "browser_open") return Step::Open;
    if (name == "browser_read") return Step::Read;
    if (name == "browser_click") return Step::Click;
    if (name == "browser_type") return Step::Type;
    if (name == "browser_scroll") return Step::Scroll;
    if (name == "browser_back") return Step::Back;
    return std::nullopt;
}

// Normalizes the address before touching any window, so a bad URL fails early. If no window
// exists, one is built already showing the URL; otherwise the existing window navigates. Either
// way a single browser window is reused.
StepOutcome open_step(const shell::AppHandle& app, const json& arguments, const BrowserTimings& timings) {
    Result<url::Url> address = normalize_browser_address(text_member(arguments, "url"));
    if (!address) return StepOutcome::failure(address.error());
    std::string href = address->href();

    std::optional<shell::WindowHandle> window = app.get_window(kBrowserWindowLabel);
    if (!window) {
        Result<shell::WindowHandle> built = app.build_window(browser_window_config(app, href));
        if (!built) return StepOutcome::failure("Vanto AI's browser window couldn't be opened: " + built.error());
        window = std::move(built.value());
    } else {
        Status<> navigated = window->navigate(href);
        if (!navigated) return StepOutcome::failure("The page couldn't be opened: " + navigated.error());
    }
    (void)window->show();
    wait_page_ready(*window, true, timings);
    return read_page(*window, "", timings);
}

// The click and type scripts answer `ok` and `label`, or their own `error`.
Result<std::string> element_action(const shell::WindowHandle& window, const std::string& script,
                                   const BrowserTimings& timings) {
    // PageInput::Person hands the page user activation. An `error` string in the answer wins over
    // `label`; a missing label gives "".
    Result<json> answer = eval_in_page(window, script, timings.action_limit, PageInput::Person);
    if (!answer) return make_error(answer.error());
    if (const json* error = member(*answer, "error"); error && error->is_string())
        return make_error(error->get<std::string>());
    return text_member(*answer, "label");
}

}  // namespace

// Forwards to the free function with the timings given at construction.
StepOutcome AgentBrowser::browser_step(const shell::AppHandle& browser, std::string_view name,
                                       const nlohmann::json& arguments) {
    return agent::browser_step(browser, name, arguments, timings_);
}

std::optional<PageElement> AgentBrowser::inspect_element(const shell::AppHandle& browser, std::int64_t ref) {
    return agent::inspect_element(browser, ref, timings_);
}

// Open is handled before the window lookup because it is the only step that can create the window.
// Every other step fails with kNoPageOpenText when no window exists.
StepOutcome browser_step(const shell::AppHandle& app, std::string_view name, const nlohmann::json& arguments,
                         const BrowserTimings& timings) {
    std::optional<Step> step = step_of(name);
    if (!step) return StepOutcome::failure("Vanto AI's browser has no step called " + std::string(name) + ".");
    if (*step == Step::Open) return open_step(app, arguments, timings);

    std::optional<shell::WindowHandle> window = app.get_window(kBrowserWindowLabel);
    if (!window) return StepOutcome::failure(std::string(kNoPageOpenText));

    switch (*step) {
        case Step::Read:
            return read_page(*window, "", timings);
        case Step::Click: {
            // After a click the long first pause is used, since the click may start a navigation.
            Result<std::int64_t> ref = parse_element_ref(arguments);
            if (!ref) return StepOutcome::failure(ref.error());
            Result<std::string> label = element_action(*window, click_script(*ref), timings);
            if (!label) return StepOutcome::failure(label.error());
            wait_page_ready(*window, true, timings);
            return read_page(*window, "Clicked " + in_quotes(*label), timings);
        }
        case Step::Type: {
            Result<std::int64_t> ref = parse_element_ref(arguments);
            if (!ref) return StepOutcome::failure(ref.error());
            // A missing or non-boolean `submit` means false, which also picks the short first
            // pause below.
            bool submit = bool_member(arguments, "submit");
            Result<std::string> label =
                element_action(*window, build_type_script(*ref, text_member(arguments, "text"), submit), timings);
            if (!label) return StepOutcome::failure(label.error());
            wait_page_ready(*window, submit, timings);
            return read_page(*window, "Typed into " + in_quotes(*label), timings);
        }
        case Step::Scroll: {
            const json* direction = member(arguments, "direction");
            // Any direction other than the exact string "up" scrolls down.
            bool up = direction && direction->is_string() && direction->get_ref<const std::string&>() == "up";
            // Scrolling hands the page no user activation and loads no document. A fixed
            // scroll_pause therefore replaces the readiness probe.
            Result<json> done = eval_in_page(*window, scroll_script(up), timings.action_limit);
            if (!done) return StepOutcome::failure(done.error());
            pause(timings.scroll_pause);
            return read_page(*window, up ? "Scrolled up" : "Scrolled down", timings);
        }
        case Step::Back: {
            // Going back runs kBackScript in the page. The page wait that follows uses the long
            // first pause.
            Result<json> done = eval_in_page(*window, kBackScript, timings.action_limit);
            if (!done) return StepOutcome::failure(done.error());
            wait_page_ready(*window, true, timings);
            return read_page(*window, "Went back", timings);
        }
        // Open has already returned above. It is listed so the switch names every enumerator; the
        // failure after the switch is reached only through here.
        case Step::Open:
            break;
    }
    return StepOutcome::failure("Vanto AI's browser has no step called " + std::string(name) + ".");
}

// Uses the shorter inspect_limit. A missing window, a failed script and an answer without `found:
// true` all give none.
std::optional<PageElement> inspect_element(const shell::AppHandle& app, std::int64_t ref,
                                           const BrowserTimings& timings) {
    std::optional<shell::WindowHandle> window = app.get_window(kBrowserWindowLabel);
    if (!window) return std::nullopt;
    Result<json> answer = eval_in_page(*window, inspect_script(ref), timings.inspect_limit);
    if (!answer || !bool_member(*answer, "found")) return std::nullopt;
    return PageElement{text_member(*answer, "line"), bool_member(*answer, "password")};
}

Result<std::int64_t> parse_element_ref(const nlohmann::json& arguments) {
    const json* ref = member(arguments, "ref");
    // Unsigned JSON numbers above the int64 maximum are refused, so the cast below can't wrap.
    if (ref && ref->is_number_unsigned()) {
        std::uint64_t value = ref->get<std::uint64_t>();
        if (value >= 1 && value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(value);
    } else if (ref && ref->is_number_integer()) {
        std::int64_t value = ref->get<std::int64_t>();
        if (value >= 1) return value;
    } else if (ref && ref->is_string()) {
        // White space is trimmed before the brackets are stripped. So " [12] " gives 12, but "[ 12
        // ]" fails on its inner spaces.
        std::string_view text = text::trim_white_space(ref->get_ref<const std::string&>());
        while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
        // A signed decimal: an optional sign, then digits only.
        bool negative = false;
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            negative = text.front() == '-';
            text.remove_prefix(1);
        }
        bool digits = !text.empty();
        std::uint64_t value = 0;
        for (char c : text) {
            // Rejects any digit that could push the value past the uint64 maximum. The int64 bound
            // after the loop then refuses values that are still too large. Example: "-3" parses as
            // digits but fails on `negative`.
            if (c < '0' || c > '9' || value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
                digits = false;
                break;
            }
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (digits && !negative && value >= 1 &&
            value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(value);
    }
    // Reached for null, booleans, floats, arrays, objects and every refused value.
    return make_error(std::string(kBadElementRefText));
}

// The body runs inside an inner function whose return value is stringified. A thrown exception
// becomes {__error: message}. The newline keeps a trailing line comment in the body from
// swallowing the closing brackets.
std::string wrap_page_script(std::string_view body) {
    std::string script = "(function(){try{return JSON.stringify((function(){";
    script += body;
    script += "\n})());}catch(e){return JSON.stringify({__error:String(e&&e.message||e)});}})()";
    return script;
}

Result<nlohmann::json> eval_in_page(const shell::WindowHandle& window, std::string_view body,
                                    std::chrono::milliseconds limit, PageInput input) {
    // Only the callback holds the promise: a callback dropped without an
    // answer (the window went away) ends the wait at once.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    // The future is taken before the promise is shared with the callback.
    std::future<Result<std::string>> delivered = promise->get_future();
    shell::EvalOptions options;
    options.world = std::string(kPageScriptWorld);
    options.as_input = input == PageInput::Person;
    // The callback holds its own copy of the shared promise, so it can answer after this function
    // has returned.
    Status<> queued = window.eval(wrap_page_script(body), options, [promise](Result<std::string> result) {
        try {
            promise->set_value(std::move(result));
        } catch (const std::future_error&) {
            // A second answer: the first one counts.
        }
    });
    // Once the callback is dropped unanswered, the abandoned promise stores broken_promise. The
    // wait then ends at once and get() throws, which is caught below.
    promise.reset();
    if (!queued) return make_error("The browser window couldn't run the step: " + queued.error());
    // After a timeout nobody waits any more; a late answer still fills the promise and is
    // discarded.
    if (delivered.wait_for(limit) != std::future_status::ready) return make_error(std::string(kNoAnswerText));
    std::optional<Result<std::string>> result;
    try {
        result.emplace(delivered.get());
    } catch (const std::future_error&) {
        return make_error(std::string(kNoAnswerText));
    }

    // The completion value must be a JSON string: what the wrapper returns.
    if (!result->ok() || !starts_as_string(result->value())) return make_error(std::string(kStillLoadingText));
    // Parsing without exceptions yields a discarded value on bad input. An escaped backslash in
    // the outer text is skipped by the repair, so inner escapes survive for the second pass.
    json outer = json::parse(repair_lone_surrogates(std::move(result->value())), nullptr, false);
    if (outer.is_discarded() || !outer.is_string()) return make_error(std::string(kStillLoadingText));

    // The inner text is repaired separately, because JSON.stringify in the page writes lone
    // surrogates as escapes that appear only after the outer parse.
    Result<json> answer = parse_service_json(repair_lone_surrogates(outer.get<std::string>()));
    if (!answer) return make_error(std::string(kUnreadableAnswerText));
    if (const json* error = member(*answer, "__error"); error && error->is_string())
        return make_error("The page raised an error: " + error->get<std::string>());
    return std::move(answer.value());
}

void wait_page_ready(const shell::WindowHandle& window, bool long_first_pause, const BrowserTimings& timings) {
    pause(long_first_pause ? timings.long_first_pause : timings.short_first_pause);
    // The give-up time is counted from the end of the first pause. Each probe may run up to
    // probe_limit, so the loop can overshoot it by about one probe plus one interval.
    const Clock::time_point give_up = Clock::now() + timings.ready_give_up;
    // A window the person closed answers nothing more: no use probing it.
    while (Clock::now() < give_up && window.alive()) {
        Result<json> state = eval_in_page(window, kReadyStateProbe, timings.probe_limit);
        // A failed probe or any other ready state just waits probe_interval and tries again.
        if (state && state->is_string() && state->get_ref<const std::string&>() == "complete") break;
        pause(timings.probe_interval);
    }
    pause(timings.final_pause);
}

StepOutcome read_page(const shell::WindowHandle& window, std::string_view label, const BrowserTimings& timings) {
    const std::string script = reader_script();
    std::optional<json> answer;
    std::string last_error;
    // std::max guarantees one attempt even when read_attempts is zero or negative. With the
    // defaults, a page that never answers costs up to 3 × (8 s + 0.6 s).
    for (int attempt = 0; attempt < std::max(1, timings.read_attempts); ++attempt) {
        Result<json> reading = eval_in_page(window, script, timings.action_limit);
        if (reading) {
            answer = std::move(reading.value());
            break;
        }
        last_error = reading.error();
        // The pause also follows the last failed attempt.
        pause(timings.read_retry_pause);
    }
    if (!answer) return StepOutcome::failure("The page couldn't be read: " + last_error);

    // Only the title is trimmed; the URL is used as the page reported it.
    std::string title(text::trim_white_space(text_member(*answer, "title")));
    std::string url = text_member(*answer, "url");
    (void)window.set_title(browser_window_title(title));

    // `started` is set only on this success path; failures carry just their error text.
    StepOutcome outcome;
    outcome.text = "Page: " + title + "\nAddress: " + url + "\n\n" + text_member(*answer, "text");
    outcome.label = join_label(label, page_short_name(title, url));
    outcome.started = true;
    return outcome;
}

// The dash between title and name is an em dash.
std::string browser_window_title(std::string_view title) {
    if (title.empty()) return std::string(kBrowserWindowTitle);
    return std::string(title) + " \u2014 " + std::string(kBrowserWindowTitle);
}

std::string page_short_name(std::string_view title, std::string_view url) {
    // The cap of 80 counts code points, not bytes.
    if (!title.empty()) return first_characters(title, 80);
    std::optional<url::Url> parsed = url::parse(url);
    if (!parsed || !parsed->host) return {};
    std::string host = parsed->hostname();
    std::string_view name = host;
    while (name.starts_with("www.")) name.remove_prefix(4);
    return std::string(name);
}

shell::WindowConfig browser_window_config(const shell::AppHandle& app, std::string url) {
    shell::WindowConfig config;
    config.label = std::string(kBrowserWindowLabel);
    config.content = shell::WindowContent::external(std::move(url));
    config.title = std::string(kBrowserWindowTitle);
    config.inner_size = kBrowserWindowSize;
    config.min_inner_size = kBrowserWindowMinSize;
    // The window is created incognito.
    config.incognito = true;
    config.on_navigation = [](const std::string& target) { return browser_navigation_filter(target); };
    config.on_download = [](shell::DownloadEvent& event) { return browser_download_handler(event); };
    // Any page may send itself elsewhere, so a blocker of windows opened
    // without a click would protect nothing here: every request comes to the
    // handler and loads in this window.
    config.new_windows_without_input = true;
    // The window is the application's: its handler holds the application weakly.
    config.on_new_window = [weak = shell::WeakAppHandle(app)](const std::string& target) {
        browser_new_window_handler(weak, target);
    };
    return config;
}

// Unparseable URLs are refused, as is every scheme not listed, such as file or javascript.
bool browser_navigation_filter(std::string_view url) {
    std::optional<url::Url> parsed = url::parse(url);
    if (!parsed) return false;
    const std::string& scheme = parsed->scheme;
    return scheme == "https" || scheme == "http" || scheme == "about" || scheme == "blob" || scheme == "data";
}

// Returning false refuses every download.
bool browser_download_handler(shell::DownloadEvent&) { return false; }

void browser_new_window_handler(const shell::WeakAppHandle& app, const std::string& url) {
    std::optional<url::Url> parsed = url::parse(url);
    // Targets that fail to parse or aren't http or https are silently dropped.
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return;
    // The detached thread lets this main-thread handler return without waiting on the navigation.
    // lock() fails once the application is gone, and then nothing happens.
    std::thread([app, url] {
        if (std::optional<shell::AppHandle> handle = app.lock()) load_in_agent_browser_thread(*handle, url);
    }).detach();
}

// The window is looked up again on this thread, since it may have closed after the request;
// navigate's result is ignored.
void load_in_agent_browser_thread(shell::AppHandle app, std::string url) {
    if (std::optional<shell::WindowHandle> window = app.get_window(kBrowserWindowLabel))
        (void)window->navigate(std::move(url));
}

}  // namespace vanto_ai::agent
