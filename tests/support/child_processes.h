// Looking at processes from tests: which children of the test process are
// zombies, and whether a process still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace vanto_ai::testing {

// Children of this process that have ended but were never waited for.
std::vector<pid_t> zombie_children();

// Whether the process exists and has not ended (a zombie counts as ended).
bool process_running(pid_t pid);

// Polls until the process no longer runs or the limit passes; true when it is gone.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vanto_ai::testing
