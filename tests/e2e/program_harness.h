// Running the real vanto-ai executable in end-to-end tests: a home of its own
// (XDG folders, a Downloads folder, a default handler that records the links
// the desktop is asked to open), the process with its environment and output,
// and what the X server says about a window's size hints.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/devservice/devservice.h"

namespace vanto_ai::testing {

struct ProgramHome {
    std::filesystem::path home;
    std::filesystem::path config;     // XDG_CONFIG_HOME
    std::filesystem::path data_dir;   // the program's data folder in it
    std::filesystem::path downloads;  // the XDG Downloads folder
    std::filesystem::path opened_links;  // one line per link handed to the desktop

    // Each link the desktop's default handler was given, in order.
    std::vector<std::string> links() const;
    // A plain-text device token, as an older build left it.
    void write_token(const std::string& token) const;
};

// A fresh home under the test output folder, named after the test.
ProgramHome make_program_home(const std::string& name);

class ProgramProcess {
public:
    // Starts vanto-ai with the home's folders and `env` on top of this process's
    // environment (a value of none unsets the variable). Output goes to a file.
    ProgramProcess(const ProgramHome& home, std::map<std::string, std::optional<std::string>> env);
    ~ProgramProcess();  // kills it when it still runs
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The exit code once it has ended (a signal counts as 128 + its number),
    // none when it still runs after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    bool running();
    // Standard output and standard error so far.
    std::string output() const;

private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    std::filesystem::path output_file_;
};

// The environment that points the program at a dev service: web app and
// control service (`control_base`, or the web app's base when empty), updates.
std::map<std::string, std::optional<std::string>> devservice_env(const devservice::DevService& service,
                                                                 const std::string& control_base = "");

// The latest JSON body a page posted to /e2e/report/{name}/ at the service.
std::optional<nlohmann::json> page_report(const devservice::DevService& service, const std::string& name);
// Waits up to `limit` for that report.
std::optional<nlohmann::json> wait_page_report(const devservice::DevService& service, const std::string& name,
                                               std::chrono::milliseconds limit = std::chrono::seconds(60));

// The top-level window whose _NET_WM_NAME (UTF-8) is exactly `title`, or 0;
// for titles beyond Latin-1, which WM_NAME can't carry.
unsigned long find_window_utf8(const std::string& title);
unsigned long wait_for_window_utf8(const std::string& title,
                                   std::chrono::milliseconds limit = std::chrono::seconds(30));

// The minimum size a window asks the window manager for (WM_NORMAL_HINTS).
std::optional<std::pair<int, int>> x11_min_size(unsigned long window);
// The window's WM_CLASS: its instance and class names.
std::optional<std::pair<std::string, std::string>> x11_wm_class(unsigned long window);

// Saves a screenshot of a window (or the whole screen, for 0) as
// {test output}/{name}.png; false when it could not be taken.
bool save_screenshot(unsigned long window, const std::string& name);

// A person's hand on the X server (xdotool): a click at a point of the
// window (its own coordinates), and typing text into whatever has the focus.
bool click_at(unsigned long window, int x, int y);
bool type_text(unsigned long window, const std::string& text);

// The centre of the filled dark button in the lowest quarter of the window,
// found the way a person finds it: by its look (columns where a dark fill is
// taller than any text). None when there is none.
std::optional<std::pair<int, int>> find_dark_button(unsigned long window);

// Every top-level window whose title (WM_NAME or _NET_WM_NAME) is exactly `title`.
std::vector<unsigned long> windows_titled(const std::string& title);

// A plain window of the test's own over the whole screen, holding the input
// focus, as another program's window in front would. Gone with the object.
class CoverWindow {
public:
    CoverWindow();
    ~CoverWindow();
    CoverWindow(const CoverWindow&) = delete;
    CoverWindow& operator=(const CoverWindow&) = delete;
    unsigned long id() const { return window_; }

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
};

// `upper` is stacked above `lower` among the screen's top-level windows.
bool stacked_above(unsigned long upper, unsigned long lower);
// The window that holds the input focus (0 for none).
unsigned long focused_window();

// Processes whose command line contains `text`.
std::vector<pid_t> processes_matching(const std::string& text);

// Polls `condition` every 100 ms until it holds or `limit` passes.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

}  // namespace vanto_ai::testing
