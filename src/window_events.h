// The application's handler of every window event: a close of the approval
// window becomes a hide and the denial of the step that waits, so the window
// is made once and only shown and hidden after that.
#pragma once

#include "platform/shell/state.h"
#include "platform/shell/window.h"

namespace vanto_ai {

// `state` is the application's state registry, where the Agent is found (the
// program registers the handler before the application exists, so it holds
// the builder's registry, which becomes the application's). Main thread (the
// shell's window-event handler).
void on_approval_close(const shell::StateRegistry& state, const shell::WindowHandle& window,
                       shell::WindowEvent& event);

}  // namespace vanto_ai
