// The application's handler of every window event: a close of the approval
// window becomes a hide and the denial of the step that waits, so the window
// is made once and only shown and hidden after that.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/runtime/clock.h"
#include "platform/shell/state.h"
#include "platform/shell/window.h"

namespace vanto_ai {

namespace agent {
class Agent;
}

// A step denied because its approval window went (closed, or the program
// ended): its vanto and that vanto's activity just before, which the worker
// renews once the step's result is posted.
struct DeniedStep {
    std::int64_t vanto = 0;
    std::optional<runtime::Instant> activity_before;
};

// The last step that a close of the approval window denied, kept in the
// registry for the program's end, which waits for its report. Any thread.
struct ClosedApprovalDenial {
    std::mutex lock;
    std::optional<DeniedStep> step;
};

// Denies the step waiting for an approval, if one waits undecided. Main thread.
std::optional<DeniedStep> deny_waiting_step(agent::Agent& agent);

// `state` is the application's state registry, where the Agent is found (the
// program registers the handler before the application exists, so it holds
// the builder's registry, which becomes the application's). Main thread (the
// shell's window-event handler).
void on_approval_close(const shell::StateRegistry& state, const shell::WindowHandle& window,
                       shell::WindowEvent& event);

}  // namespace vanto_ai
