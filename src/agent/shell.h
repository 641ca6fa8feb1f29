// The command runner: reads a run_command step into a request, runs it through
// the system's command interpreter with two reader threads collecting its
// output, and turns what happened into a StepOutcome.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/os/paths.h"
#include "platform/os/process.h"
#include "platform/result.h"

namespace vanto_ai::agent {

// The result of one step, shared by every kind of step (commands, browser
// steps). An error outcome has empty text and label, the failure in `error`
// and both flags false.
struct StepOutcome {
    std::string text;   // posted as the step's output
    std::string label;  // posted as the step's summary
    std::string error;  // empty when the step did not fail
    bool started = false;  // the step was carried out: it ends as done, not failed
    bool stopped = false;  // the person stopped the step while it ran

    static StepOutcome failure(std::string error_text) {
        StepOutcome outcome;
        outcome.error = std::move(error_text);
        return outcome;
    }
    bool operator==(const StepOutcome&) const = default;
};

// A parsed run_command step.
struct ShellRequest {
    std::string command;         // trimmed at both ends, never empty
    std::filesystem::path cwd;   // an existing folder as a full path, as resolved (not canonical)
    std::uint32_t timeout = 120; // whole seconds, 1 to 600
    // The folder that was checked, held open (POSIX builds): the command starts
    // in it even if a link on the way to `cwd` now leads elsewhere. Empty in a
    // request made without parse_shell_request; `cwd` is then entered by name.
    std::shared_ptr<const os::UniqueFd> folder = nullptr;
};

// The step's stop flag: std::shared_ptr<std::atomic<bool>>, shared with the
// worker's record of the running step, which raises it from any thread. The
// runner only reads it. A null flag is never raised.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::uint32_t kDefaultCommandTimeout = 120;
inline constexpr std::uint32_t kLongestCommandTimeout = 600;
inline constexpr std::size_t kStreamKeepLimit = 4'194'304;
inline constexpr std::size_t kPipeReadChunk = 16'384;
inline constexpr std::size_t kClipThreshold = 12'200;
inline constexpr std::size_t kClipKeepEachSide = 6'000;

// The waits of one run. The program always uses the defaults; tests may shorten them.
struct RunnerTimings {
    // How often the runner checks the stop flag and the time-out. The end of
    // the command wakes it at once (where the system can signal it).
    std::chrono::milliseconds poll_interval{40};
    // How long, after the command has ended or been ended, the runner waits for
    // the readers. A background process the command left behind can hold the
    // pipes open for ever; past this wait the runner returns what was read so
    // far and the readers finish on their own when the pipes close.
    std::chrono::milliseconds reader_grace{2000};
};

// Reads the step's arguments ("command", "cwd", "timeout_seconds") with this
// build's path rules. Returns the request or the person-facing failure text.
// On POSIX it also opens the folder it checked (`folder`): with a project
// folder, its canonical form, through no link, so that a link swapped after
// the check makes the folder count as outside.
// Runs on the agent worker thread (any thread is safe).
Result<ShellRequest> parse_shell_request(const nlohmann::json& arguments, const std::filesystem::path& home,
                                         const std::optional<std::filesystem::path>& project);

// The same with explicit path rules (the Windows rules are tested with this);
// it opens no folder.
Result<ShellRequest> parse_shell_request(const nlohmann::json& arguments, const std::filesystem::path& home,
                                         const std::optional<std::filesystem::path>& project,
                                         const os::PathRules& rules);

// Runs the command and returns its outcome; never fails in any other way.
// Runs on the agent worker thread; blocks until the command ends, is stopped or times out.
StepOutcome run_shell_command(const ShellRequest& request, const StopFlag& stop, const RunnerTimings& timings = {});

// The body of a reader thread: reads the stream to its end in 16,384-byte
// chunks, keeps the first 4 MiB, discards the rest, closes the pipe and returns
// the kept bytes. Runs on its own reader thread.
std::string read_pipe(os::UniqueFd pipe);

// Ends the child and every process it started (its process group and every
// descendant found by parent id, which on Linux includes what it left
// orphaned); failures are ignored. Any thread.
void kill_process_tree(os::ChildProcess& child);

// Returns the text unchanged up to 12,200 characters (Unicode scalar values);
// above that, its first and last 6,000 characters around a marker giving the
// count left out. The text must be valid UTF-8. Any thread.
std::string clip_output(std::string_view text);

// Decodes bytes as UTF-8, each invalid sequence (each maximal ill-formed
// subpart) becoming U+FFFD. Any thread.
std::string decode_utf8_lossy(std::string_view bytes);

// Removes Unicode white space at the end (trim_end) or at both ends (trim) of
// valid UTF-8 text. Any thread.
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

}  // namespace vanto_ai::agent
