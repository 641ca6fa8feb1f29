// What a command leaves behind when its step is over (Linux): output pipes
// that a background process still holds, a cgroup that still has processes in
// it, an end that a tracer keeps from being collected. One shared thread, made
// on the first hand-over and kept for the rest of the program, looks after all
// of it, so no step leaves a thread of its own and the worker never waits.
#pragma once

#ifdef __linux__

#include <cstddef>

#include "platform/os/cgroup.h"
#include "platform/os/process.h"

namespace vanto_ai::os {

// Any thread. Hand-overs never block; the shared thread does the rest.
class Leftovers {
public:
    static Leftovers& shared();

    // Reads the pipe to its end, discarding what comes, then closes it: the
    // background process that holds its other end never meets a closed pipe
    // (SIGPIPE) for writing after its step ended.
    void drain(UniqueFd pipe);
    // Once no process is left in the cgroup, collects the program's own
    // children that were in it (clone with CLONE_PARENT) and removes it.
    void watch(CommandCgroup cgroup);
    // Collects the child once its tracer lets go of its end.
    void collect(ChildProcess child);

    // What is still looked after (for tests).
    struct Counts {
        std::size_t pipes = 0;
        std::size_t cgroups = 0;
        std::size_t children = 0;
    };
    Counts counts();

private:
    Leftovers() = default;
    struct State;
    State& state();
};

}  // namespace vanto_ai::os

#endif  // __linux__
