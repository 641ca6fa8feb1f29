// The page command dispatch: the thirteen command names, their arguments and
// types, the thread each body runs on, and the answer of every call.
//
// Every call reaching the handler has passed the shell's permission check.
// The ten main-thread commands read their arguments, run their body and are
// answered before the handler returns. The three task commands run on the
// run time found in the application's state registry (agent_prepare and
// code_pick_dir on its blocking pool, check_for_updates on a worker), read
// their arguments there and answer when they end. Each call is answered once.
#pragma once

#include <string_view>

#include "platform/shell/invoke.h"

namespace vanto_ai {

// The shell's invoke handler. Main thread. False: not one of the commands.
bool invoke_handler(shell::InvokeRequest& request);

// A task command when the registry holds no run time.
inline constexpr std::string_view kNoRuntimeText = "Vanto AI can't do this now: its run time isn't running.";

}  // namespace vanto_ai
