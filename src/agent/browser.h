// The agent browser: the window "agent-browser" that browser steps drive, and
// the BrowserPort the worker is given. The six steps (open, read, click, type,
// scroll, back) act on the page only through page scripts (page_scripts.h)
// run by eval_in_page in a script world of their own, and every step ends
// with a fresh reading of the page.
//
// Threads: the steps, the element inspection and everything they call run on
// the agent worker thread, one at a time; window requests are carried out by
// the event loop, and the worker blocks only on an answer (within its limit)
// and on its own pauses. The window's handlers run on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/browser_port.h"
#include "agent/shell.h"
#include "platform/result.h"
#include "platform/shell/app.h"
#include "platform/shell/window.h"

namespace vanto_ai::agent {

inline constexpr std::string_view kBrowserWindowLabel = "agent-browser";
inline constexpr std::string_view kBrowserWindowTitle = "Vanto AI Browser";
inline constexpr shell::Size kBrowserWindowSize{1180, 820};
inline constexpr shell::Size kBrowserWindowMinSize{480, 360};

inline constexpr std::string_view kNoPageOpenText =
    "No page is open in Vanto AI's browser. Open one with browser_open first.";
inline constexpr std::string_view kBadElementRefText = "Give the element's number from the page, like 12.";
inline constexpr std::string_view kNoAnswerText = "The page didn't answer in time.";
inline constexpr std::string_view kStillLoadingText = "The page is still loading.";
inline constexpr std::string_view kUnreadableAnswerText = "The page gave an answer that couldn't be read.";

// Every wait and limit of the agent browser. The program always uses the
// defaults; tests shorten them.
struct BrowserTimings {
    // Answer limits: the action scripts (click, type, scroll, back) and the reader.
    std::chrono::milliseconds action_limit{8'000};
    std::chrono::milliseconds inspect_limit{3'000};
    std::chrono::milliseconds probe_limit{1'500};
    // The page wait: its first pause (long after open, click, back and type
    // with submit; short after type without), the readiness probe's interval,
    // the give-up time counted from the end of the first pause, and the final pause.
    std::chrono::milliseconds long_first_pause{700};
    std::chrono::milliseconds short_first_pause{400};
    std::chrono::milliseconds probe_interval{250};
    std::chrono::milliseconds ready_give_up{20'000};
    std::chrono::milliseconds final_pause{500};
    // After a scroll, in place of the page wait.
    std::chrono::milliseconds scroll_pause{600};
    // The reader's attempts and the pause after each failed one.
    int read_attempts = 3;
    std::chrono::milliseconds read_retry_pause{600};
};

class AgentBrowser final : public BrowserPort {
public:
    explicit AgentBrowser(BrowserTimings timings = {}) : timings_(timings) {}

    // Worker thread.
    StepOutcome browser_step(const shell::AppHandle& browser, std::string_view name,
                             const nlohmann::json& arguments) override;
    // Worker thread.
    std::optional<PageElement> inspect_element(const shell::AppHandle& browser, std::int64_t ref) override;

    const BrowserTimings& timings() const { return timings_; }

private:
    BrowserTimings timings_;
};

// One browser step by name; any name that is none of the six fails with
// "Vanto AI's browser has no step called {name}.". On success the outcome's
// text is the page reading and its label the step's label joined with the
// page's short name; on failure it carries only the error. Worker thread.
StepOutcome browser_step(const shell::AppHandle& app, std::string_view name, const nlohmann::json& arguments,
                         const BrowserTimings& timings = {});

// The element with that number in the page of the agent browser; none when
// the window is missing, the script fails or no element has the number.
// Worker thread.
std::optional<PageElement> inspect_element(const shell::AppHandle& app, std::int64_t ref,
                                           const BrowserTimings& timings = {});

// The "ref" argument: a JSON integer of at least 1, or a text such as "12",
// "[12]" or " +12 ". Any thread.
Result<std::int64_t> parse_element_ref(const nlohmann::json& arguments);

// The isolated script world of every page script: the page can't see or
// change its globals and prototypes, and the element numbers live there.
inline constexpr std::string_view kPageScriptWorld = "vanto-agent";

// Whether a page script acts as a person's input. Only the click and type
// scripts do: the page may then, as for a real click, use the moment (open a
// window, write the clipboard). Reading, probing, inspecting, scrolling and
// going back hand the page no user activation.
enum class PageInput { None, Person };

// Runs a script body (a function body ending in a `return`) in the page's
// document, in kPageScriptWorld, and gives its answer, or one of the failure
// texts. Waits at most `limit` for the page. Worker thread (any thread but the
// main thread, which delivers the answer).
Result<nlohmann::json> eval_in_page(const shell::WindowHandle& window, std::string_view body,
                                    std::chrono::milliseconds limit, PageInput input = PageInput::None);
// The wrapper eval_in_page puts around a body.
std::string wrap_page_script(std::string_view body);

// The page wait: the first pause, the readiness probe until the document is
// complete (or the give-up time has passed, or the window is gone), then the
// final pause. Never fails. Worker thread.
void wait_page_ready(const shell::WindowHandle& window, bool long_first_pause, const BrowserTimings& timings = {});

// Reads the page (the reader script, with its attempts), titles the window
// after it and builds the outcome with the step's label. Worker thread.
StepOutcome read_page(const shell::WindowHandle& window, std::string_view label, const BrowserTimings& timings = {});

// "{title} — Vanto AI Browser", or "Vanto AI Browser" for an empty title. Any thread.
std::string browser_window_title(std::string_view title);
// The first 80 characters of the title; else the URL's host without its
// leading "www."; else empty. Any thread.
std::string page_short_name(std::string_view title, std::string_view url);

// How the window is created, with its handlers, to show `url`. Any thread.
shell::WindowConfig browser_window_config(const shell::AppHandle& app, std::string url);

// Loads only https, http, about, blob and data URLs. Main thread (navigation handler).
bool browser_navigation_filter(std::string_view url);
// Refuses every download. Main thread (download handler).
bool browser_download_handler(shell::DownloadEvent& event);
// The new window is refused (the shell never opens one); an http or https URL
// is loaded into the agent browser window by a short thread of its own. Every
// request comes here, a script's without a click too. Main thread (new-window handler).
void browser_new_window_handler(const shell::WeakAppHandle& app, const std::string& url);
// Navigates the window "agent-browser", when it still exists, to the URL;
// failures are dropped. A thread of its own.
void load_in_agent_browser_thread(shell::AppHandle app, std::string url);

}  // namespace vanto_ai::agent
