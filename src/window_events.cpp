#include "window_events.h"

#include "agent/agent.h"
#include "agent/approval.h"

namespace vanto_ai {

void on_approval_close(const shell::StateRegistry& state, const shell::WindowHandle& window,
                       shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEventKind::CloseRequested || window.label() != agent::kApprovalWindowLabel)
        return;
    event.prevent_close();
    (void)window.hide();  // a failed hide still denies
    if (auto agent = state.get<agent::Agent>()) agent::deny_on_window_close(agent->approvals);
}

}  // namespace vanto_ai
