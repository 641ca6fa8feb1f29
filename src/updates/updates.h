// The updater: the updater's state, the timed and on-request update checks,
// the restart prompt and the install of a signed update.
#pragma once

#include "platform/shell/app.h"
#include "platform/shell/application.h"

namespace vanto_ai::updates {

// Registers the shell's updater facility (preset from the generated
// configuration) and puts the initial Updates into the builder's registry.
// Start-up, main thread, before the application is built.
void register_updater(shell::AppBuilder& builder);

// The page command: one whole check with its result dialogs; returns when the
// check is over (dialogs handed to the shell, not answered). A run-time worker.
void check_for_updates(const shell::AppHandle& app);

// The last step of setup: the before-exit slot and the timer thread. Main thread.
void start_update_timer(const shell::AppHandle& app);

}  // namespace vanto_ai::updates
