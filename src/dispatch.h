// The page command dispatch: the thirteen command names, their arguments and
// types, the thread each body runs on, and the answer of every call.
#pragma once

#include "platform/shell/invoke.h"

namespace vanto_ai {

// The shell's invoke handler. Main thread. False: not one of the commands.
bool invoke_handler(shell::InvokeRequest& request);

}  // namespace vanto_ai
