#include "agent/approval.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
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

// The re-reads of the call run on a thread of their own, so that a control
// service that answers slowly (or not at all) never holds back the person's
// answer nor keeps the wait past its deadline. The thread may outlive the
// wait by one read at most, so it owns its half of this and reaches the slot
// only while the wait is still running.
struct ReReads {
    std::mutex lock;
    std::condition_variable wake;  // ends the reader's sleep when the wait is over
    bool over = false;             // under lock: the wait has returned
    // Set under the slot's lock, then the slot's wake is notified.
    std::atomic<bool> ended_elsewhere{false};
    ApprovalSlot* slot = nullptr;
    std::chrono::milliseconds recheck{};
};

// Reads the call every recheck period until the wait is over or the call has
// left the waiting statuses. A thread of its own.
void reread_call(std::shared_ptr<ReReads> reads, ApiClient client, std::string call_id) {
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(reads->lock);
            reads->wake.wait_for(guard, reads->recheck, [&] { return reads->over; });
            if (reads->over) return;
        }
        // A failed read says nothing about the call: keep waiting.
        auto call = fetch_call(client, call_id);
        if (!call || still_waiting(call->status)) continue;
        std::lock_guard<std::mutex> guard(reads->lock);
        if (reads->over) return;
        {
            std::lock_guard<std::mutex> slot_guard(reads->slot->lock);
            reads->ended_elsewhere.store(true);
        }
        reads->slot->wake.notify_all();
        return;
    }
}

ApprovalOutcome outcome_of(Decision decision) {
    switch (decision) {
        case Decision::Approve: return ApprovalOutcome::Approve;
        case Decision::Deny: return ApprovalOutcome::Deny;
        case Decision::Stop: return ApprovalOutcome::Stop;
    }
    return ApprovalOutcome::Deny;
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

    auto reads = std::make_shared<ReReads>();
    reads->slot = &slot;
    reads->recheck = timings.recheck;
    try {
        // Its own client: this one stays with the worker, which uses it again after the wait.
        ApiClient reader{client.base, client.token, client.user_agent, http::HttpAgent(client.http.timeouts())};
        std::thread(reread_call, reads, std::move(reader), std::string(call_id)).detach();
    } catch (const std::system_error&) {
        // No thread for the re-reads: the wait still ends by an answer, a stop or the deadline.
    }

    const auto deadline = clock.now() + timings.deadline;
    ApprovalOutcome outcome = ApprovalOutcome::TimedOut;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now());
        const auto slice = std::clamp(left, std::chrono::milliseconds(0), timings.slice);
        if (auto decision = slot.wait_for_decision(slice, [&] { return reads->ended_elsewhere.load(); })) {
            outcome = outcome_of(*decision);
            break;
        }
        if (reads->ended_elsewhere.load()) {
            outcome = ApprovalOutcome::EndedElsewhere;
            break;
        }
        if (clock.now() >= deadline) {
            outcome = ApprovalOutcome::TimedOut;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> guard(reads->lock);
        reads->over = true;
    }
    reads->wake.notify_all();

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
