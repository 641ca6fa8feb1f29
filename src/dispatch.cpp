// Placeholder until the dispatch is built: no command is handled.
#include "dispatch.h"

namespace vanto_ai {

bool invoke_handler(shell::InvokeRequest&) { return false; }

}  // namespace vanto_ai
