/*
 * Decides, for the main window, where navigations, new-window requests and downloads go. The guard
 * looks for logout pages on the web app's origin, lets internal URLs through and sends the rest to
 * open_external, which filters by scheme before the shell's link opener.
 */
#include "main_window_policy.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "agent/agent.h"
#include "agent/signin.h"
#include "platform/text/utf8.h"

namespace vanto_ai {

void start_sign_out_thread(shell::AppHandle app) {
    try {
        // Detached: nothing joins it, so the guard returns without waiting for the sign-out.
        std::thread(agent::sign_out_worker_thread, std::move(app)).detach();
    } catch (const std::system_error& e) {
        // The page still loads; the device stays signed in until the next logout.
        agent::log_always(std::string("signing out could not start: ") + e.what());
    }
}

bool main_navigation_guard(const Endpoints& endpoints, const shell::AppHandle& app, const std::string& target,
                           SignOutStarter start_sign_out) {
    auto parsed = url::parse(target);
    // Logout is checked first, so an internal logout page both starts the sign-out and loads; an
    // unparsable target skips both and open_external drops it.
    if (parsed && same_origin(*parsed, endpoints.web_app)) {
        const std::string path = parsed->pathname();
        // Exact match only: "/auth/logout" without the trailing slash starts nothing.
        for (std::string_view logout : kLogoutPaths)
            if (path == logout) start_sign_out(app);
    }
    if (parsed && is_internal_url(endpoints, *parsed)) return true;
    agent::log_diagnostic(target + " opens outside the app");
    open_external(app, target);
    return false;
}

void main_new_window_handler(const shell::AppHandle& app, const std::string& requested) {
    open_external(app, requested);
}

void main_refused_window_handler(std::string_view requested) {
    std::string line = "[links] ";
    text::append_escaped(line, requested);
    line += " was not opened: the page asked for a window without a click\n";
    std::fputs(line.c_str(), stderr);
}

void open_external(const shell::AppHandle& app, std::string_view target) {
    auto parsed = url::parse(target);
    if (!parsed) return;
    const std::string& scheme = parsed->scheme;
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return;
    // The normalized href, not the raw target, is opened and printed.
    const std::string href = parsed->href();
    if (auto opened = app.open_url(href); !opened) {
        std::string line = "[links] could not open " + href + ": " + opened.error() + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

bool main_download_handler(const std::optional<std::filesystem::path>& downloads, shell::DownloadEvent& event) {
    // Later stages pass through without a folder being set.
    if (event.stage == shell::DownloadEvent::Stage::Started && downloads) event.folder = *downloads;
    return true;
}

}  // namespace vanto_ai
