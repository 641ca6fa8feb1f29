#include "agent/approval.h"

#include <cstdio>
#include <string>
#include <utility>

#include "platform/url/url.h"

namespace vanto_ai::agent {

namespace {

// The call's statuses while the service still waits on this computer.
bool still_waiting(std::string_view status) { return status == "reviewing" || status == "awaiting_approval"; }

void show_approval_window(const shell::AppHandle& app) {
    if (auto window = app.get_window(kApprovalWindowLabel)) {
        (void)window->show();
        (void)window->unminimize();
        (void)window->set_focus();
        return;
    }
    auto built = app.build_window(approval_window_config());
    if (!built) {
        // Printed whatever VANTO_AI_LOG says: without the window nobody can answer.
        std::string line = "[approval] the window couldn't be opened: " + built.error() + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

}  // namespace

shell::WindowConfig approval_window_config() {
    shell::WindowConfig config;
    config.label = std::string(kApprovalWindowLabel);
    config.content = shell::WindowContent::embedded("approval.html");
    config.title = std::string(kApprovalWindowTitle);
    config.inner_size = shell::Size{560, 520};
    config.min_inner_size = shell::Size{440, 380};
    config.centered = true;
    config.always_on_top = true;
    config.focused = true;
    config.visible = true;
    config.on_navigation = [](const std::string& url) { return approval_navigation_filter(url); };
    return config;
}

ApprovalOutcome ask_approval(ApprovalSlot& slot, const shell::AppHandle& app, ApprovalRequest request,
                             ApiClient& client, std::string_view call_id, const ApprovalTimings& timings,
                             const runtime::Clock& clock) {
    slot.store_request(std::move(request));
    show_approval_window(app);
    if (auto main = app.get_window(kMainWindowLabel)) (void)main->request_user_attention();

    const auto deadline = clock.now() + timings.deadline;
    auto next_check = clock.now() + timings.recheck;
    ApprovalOutcome outcome = ApprovalOutcome::TimedOut;
    for (;;) {
        if (auto decision = slot.wait_for_decision(timings.slice)) {
            outcome = *decision == Decision::Approve ? ApprovalOutcome::Approve
                      : *decision == Decision::Deny  ? ApprovalOutcome::Deny
                                                     : ApprovalOutcome::Stop;
            break;
        }
        const auto now = clock.now();
        if (now >= deadline) {
            outcome = ApprovalOutcome::TimedOut;
            break;
        }
        if (now >= next_check) {
            next_check = now + timings.recheck;
            // A failed read says nothing about the call: keep waiting.
            auto call = fetch_call(client, call_id);
            if (call && !still_waiting(call->status)) {
                outcome = ApprovalOutcome::EndedElsewhere;
                break;
            }
        }
    }

    slot.clear_request();
    if (auto window = app.get_window(kApprovalWindowLabel)) (void)window->hide();
    return outcome;
}

bool approval_navigation_filter(std::string_view url, const os::PlatformProfile& profile) {
    auto parsed = url::parse(url);
    if (!parsed) return false;
    if (parsed->scheme == profile.asset_scheme) return true;
    return profile.asset_http_host && parsed->host && parsed->hostname() == *profile.asset_http_host;
}

}  // namespace vanto_ai::agent
