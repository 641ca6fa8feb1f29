/*
 * Turns a close request on the approval window into a hide plus a denial of the waiting step.
 * deny_waiting_step notes the step's vanto and activity time, then denies it, and
 * on_approval_close stores the result in ClosedApprovalDenial under its lock.
 */
#include "window_events.h"

#include "agent/agent.h"
#include "agent/approval.h"

namespace vanto_ai {

std::optional<DeniedStep> deny_waiting_step(agent::Agent& agent) {
    auto waiting = agent::read_pending_approval(agent.approvals);
    if (!waiting) return std::nullopt;
    DeniedStep step{waiting->vanto, std::nullopt};
    // Read before the denial, so this is the activity just before it, as DeniedStep requires.
    step.activity_before = agent.with_inner([&](agent::AgentInner& inner) -> std::optional<runtime::Instant> {
        auto it = inner.activity.find(step.vanto);
        if (it == inner.activity.end()) return std::nullopt;
        return it->second;
    });
    // Answered meanwhile (by the page): that answer stands.
    if (!agent::deny_on_window_close(agent.approvals)) return std::nullopt;
    return step;
}

void on_approval_close(const shell::StateRegistry& state, const shell::WindowHandle& window,
                       shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEventKind::CloseRequested || window.label() != agent::kApprovalWindowLabel)
        return;
    // Preventing the close keeps the window for later shows.
    event.prevent_close();
    (void)window.hide();  // a failed hide still denies
    auto agent = state.get<agent::Agent>();
    if (!agent) return;
    auto denied = deny_waiting_step(*agent);
    if (!denied) return;
    // Without a ClosedApprovalDenial in the registry the step is still denied, just not kept.
    if (auto kept = state.get<ClosedApprovalDenial>()) {
        std::lock_guard lock(kept->lock);
        kept->step = denied;
    }
}

}  // namespace vanto_ai
