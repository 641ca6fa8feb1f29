#include "main_window_policy.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "agent/agent.h"
#include "agent/signin.h"
#include "platform/shell/downloads.h"
#include "platform/text/utf8.h"

namespace vanto_ai {

void start_sign_out_thread(shell::AppHandle app) {
    try {
        std::thread(agent::sign_out_worker_thread, std::move(app)).detach();
    } catch (const std::system_error& e) {
        // The page still loads; the device stays signed in until the next logout.
        agent::log_always(std::string("signing out could not start: ") + e.what());
    }
}

bool main_navigation_guard(const Endpoints& endpoints, const shell::AppHandle& app, const std::string& target,
                           SignOutStarter start_sign_out) {
    auto parsed = url::parse(target);
    if (parsed && same_origin(*parsed, endpoints.web_app)) {
        const std::string path = parsed->pathname();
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
    const std::string href = parsed->href();
    if (auto opened = app.open_url(href); !opened) {
        std::string line = "[links] could not open " + href + ": " + opened.error() + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

bool main_download_handler(const std::optional<std::filesystem::path>& downloads, shell::DownloadEvent& event) {
    if (event.stage != shell::DownloadEvent::Stage::Started || !downloads) return true;
    event.destination = unique_download_path(*downloads, event.destination.filename().string());
    return true;
}

std::string download_file_name(std::string_view suggested) { return shell::download_file_name(suggested); }

namespace {

// Anything at all at the path, a link to nowhere included; a failure to look counts as free.
bool taken(const std::filesystem::path& path) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    return !ec && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::filesystem::path unique_download_path(const std::filesystem::path& folder, std::string_view name) {
    const std::string safe = download_file_name(name);
    std::filesystem::path candidate = folder / safe;
    for (std::uint64_t n = 2; taken(candidate); ++n) candidate = folder / shell::numbered_download_name(safe, n);
    return candidate;
}

}  // namespace vanto_ai
