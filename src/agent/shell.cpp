/*
 * Runs a run_command step: read_shell_request turns the JSON arguments into a ShellRequest, and
 * run_shell_command starts that command through the system interpreter with stdout and stderr on
 * two pipes. Each pipe is drained by its own reader thread into a ReaderState shared with the
 * runner. The runner polls the child until it exits, the stop flag is raised or the timeout
 * passes, then collects each reader up to a grace deadline. The decoded, trimmed and clipped
 * streams become the StepOutcome text. The readers must start before the spawn, and the parent's
 * write ends must be closed right after it, or the readers never see end of stream.
 */
#include "agent/shell.h"

#ifndef _WIN32
#include <fcntl.h>
#endif

#include "platform/text/utf8.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/command_line.h"

namespace vanto_ai::agent {

namespace {

using Clock = std::chrono::steady_clock;

// The environment every command gets, in this order, over the inherited one.
const std::vector<std::pair<std::string, std::string>>& added_environment() {
    // A function-local static: built once on first use, so the returned reference stays valid for
    // the rest of the program.
    static const std::vector<std::pair<std::string, std::string>> environment = {
        {"TERM", "dumb"}, {"NO_COLOR", "1"}, {"PAGER", "cat"},
        {"GIT_PAGER", "cat"}, {"GIT_TERMINAL_PROMPT", "0"}, {"VANTO_AI", "1"},
    };
    return environment;
}

// Quotes the folder exactly as the person gave it, not the resolved path, so the message matches
// what they wrote.
std::string not_full_path_text(std::string_view cwd) {
    std::string text = "The folder \u201C";
    text.append(cwd);
    text.append("\u201D isn't a full path. Give one that starts with / (or a drive letter on Windows) or ~.");
    return text;
}

// Unsigned numbers are taken as they are; negative integers become 0; other numbers are truncated
// toward zero, with NaN and non-positive values becoming 0 and values at or past 2^64 saturating.
// A missing or non-numeric value gives 120. Examples: 2.9 gives 2, -5 gives 0 and then 1, 1e30
// gives the maximum and then 600.
std::uint32_t read_timeout(const nlohmann::json& arguments) {
    std::uint64_t seconds = kDefaultCommandTimeout;
    auto found = arguments.is_object() ? arguments.find("timeout_seconds") : arguments.end();
    if (arguments.is_object() && found != arguments.end() && found->is_number()) {
        if (found->is_number_unsigned()) {
            seconds = found->get<std::uint64_t>();
        } else if (found->is_number_integer()) {
            std::int64_t value = found->get<std::int64_t>();
            seconds = value < 0 ? 0 : static_cast<std::uint64_t>(value);
        } else {
            double value = found->get<double>();
            // 2^64: the first value beyond the unsigned range.
            constexpr double kBeyondRange = 18446744073709551616.0;
            if (std::isnan(value) || value <= 0) {
                seconds = 0;
            } else if (value >= kBeyondRange) {
                seconds = std::numeric_limits<std::uint64_t>::max();
            } else {
                seconds = static_cast<std::uint64_t>(value);
            }
        }
    }
    // A zero limit would end the command on the loop's first pass, so the shortest timeout is one
    // second.
    if (seconds == 0) seconds = 1;
    if (seconds > kLongestCommandTimeout) seconds = kLongestCommandTimeout;
    return static_cast<std::uint32_t>(seconds);
}

// Returns empty when the arguments are not an object or the key is missing or not a string. White
// space is trimmed, so a command of only spaces counts as empty and is rejected.
std::string string_argument(const nlohmann::json& arguments, const char* key) {
    if (!arguments.is_object()) return {};
    auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_string()) return {};
    return std::string(trim_white_space(found->get_ref<const std::string&>()));
}

// What one reader shares with the runner. The reader may outlive the run (a
// background process can hold the pipe), so the state is shared, not borrowed.
struct ReaderState {
    std::mutex mutex;
    std::condition_variable finished;
    std::string kept;
    bool done = false;
    // Once set, the reader drops every later chunk, so the text the runner took cannot grow behind
    // its back.
    bool abandoned = false;  // the runner has taken what it waited for
};

// Reads chunks until end of stream or a read failure (which is dropped),
// handing each to `keep`.
template <class Keep>
void drain(os::NativeFile fd, Keep keep) {
    std::vector<char> buffer(kPipeReadChunk);
    for (;;) {
        std::ptrdiff_t count = os::read_some(fd, buffer.data(), buffer.size());
        // Zero means end of stream and a negative count means a failed read; both end the loop.
        if (count <= 0) break;
        keep(buffer.data(), static_cast<std::size_t>(count));
    }
}

// Reading goes on past the limit and the extra bytes are dropped, so a child writing a lot never
// blocks on a full pipe. Example: with 4,194,300 bytes kept and a 16,384-byte chunk, room is 4 and
// only 4 bytes are added. Room cannot underflow, because kept never grows past the limit.
void append_within_limit(std::string& kept, const char* data, std::size_t count) {
    std::size_t room = kStreamKeepLimit - kept.size();
    kept.append(data, count < room ? count : room);
}

// Reader thread body. Runs on its own reader thread.
void read_into(os::UniqueFd pipe, std::shared_ptr<ReaderState> state) {
    drain(pipe.get(), [&](const char* data, std::size_t count) {
        std::lock_guard lock(state->mutex);
        if (!state->abandoned) append_within_limit(state->kept, data, count);
    });
    // The pipe is closed before `done` is set, so a runner that sees `done` knows the read end is
    // already released.
    pipe.reset();
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->finished.notify_all();
}

struct Reader {
    std::shared_ptr<ReaderState> state = std::make_shared<ReaderState>();
    std::thread thread;
};

// Waits until the deadline for the reader to finish and takes what it kept. A
// reader that has not finished by then is left to finish on its own.
std::string collect(Reader& reader, Clock::time_point deadline) {
    std::string kept;
    bool done;
    {
        std::unique_lock lock(reader.state->mutex);
        // After the wait the bytes are taken and `abandoned` is set whether or not the reader
        // finished, so a late reader adds nothing more.
        reader.state->finished.wait_until(lock, deadline, [&] { return reader.state->done; });
        done = reader.state->done;
        kept = std::move(reader.state->kept);
        // A moved-from string is only valid, not surely empty; clearing it makes it empty.
        reader.state->kept.clear();
        reader.state->abandoned = true;
    }
    // Only a finished thread is joined. An unfinished one is detached, and its shared_ptr keeps
    // the state alive for it.
    if (reader.thread.joinable()) {
        if (done) {
            reader.thread.join();
        } else {
            reader.thread.detach();
        }
    }
    return kept;
}

// Drops whatever was kept and detaches without waiting; used when the child can no longer be
// watched.
void abandon(Reader& reader) {
    {
        std::lock_guard lock(reader.state->mutex);
        reader.state->abandoned = true;
        reader.state->kept.clear();
    }
    if (reader.thread.joinable()) reader.thread.detach();
}

std::string stream_text(std::string_view bytes) {
    // Decoding comes first because clip_output requires valid UTF-8, and trailing white space is
    // trimmed before clipping so it doesn't count toward the limit.
    std::string decoded = decode_utf8_lossy(bytes);
    return clip_output(trim_white_space_end(decoded));
}

enum class End { Exited, Stopped, TimedOut };

bool is_raised(const StopFlag& stop) { return stop && stop->load(); }

}  // namespace

std::string_view trim_white_space_end(std::string_view text) { return text::trim_white_space_end(text); }

std::string_view trim_white_space(std::string_view text) { return text::trim_white_space(text); }

std::string decode_utf8_lossy(std::string_view bytes) { return text::to_valid_utf8(bytes); }

// Characters are counted as bytes that are not UTF-8 continuation bytes (10xxxxxx). Example:
// 13,000 characters keep the first 6,000 and the last 6,000, and the marker reports 1,000 cut.
std::string clip_output(std::string_view text) {
    auto is_lead = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    std::size_t total = 0;
    for (char c : text) total += is_lead(c) ? 1 : 0;
    if (total <= kClipThreshold) return std::string(text);

    // Byte offsets where the first kept part ends and the last kept part begins.
    std::size_t head_end = text.size(), tail_start = text.size();
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_lead(text[i])) continue;
        // Set when 6,000 characters have been passed, so this is the byte offset where the 6,001st
        // character begins. The tail check can never hit in the same pass, because total is above
        // 12,200.
        if (seen == kClipKeepEachSide) head_end = i;
        if (seen == total - kClipKeepEachSide) {
            tail_start = i;
            break;
        }
        ++seen;
    }
    std::string clipped(text.substr(0, head_end));
    clipped.append("\n[\u2026 ");
    clipped.append(std::to_string(total - 2 * kClipKeepEachSide));
    clipped.append(" characters cut \u2026]\n");
    clipped.append(text.substr(tail_start));
    return clipped;
}

namespace {

// The checks of parse_shell_request in their order. With `hold_folder` the
// folder checked is opened and kept in the request.
Result<ShellRequest> read_shell_request(const nlohmann::json& arguments, const std::filesystem::path& home,
                                        const std::optional<std::filesystem::path>& project,
                                        const os::PathRules& rules, [[maybe_unused]] bool hold_folder) {
    std::string command = string_argument(arguments, "command");
    if (command.empty()) return make_error("No command was given.");

    std::string cwd = string_argument(arguments, "cwd");
    std::string home_text = os::path_to_utf8(home);
    std::optional<std::string> project_text;
    if (project) project_text = os::path_to_utf8(*project);

    std::string resolved;
    // An empty cwd means the project folder, or home when there is none. "~" alone means home, and
    // "~" with a separator is joined under home. A full path is kept as given. A relative path is
    // joined under the project, or rejected when there is no project.
    if (cwd.empty()) {
        resolved = project_text ? *project_text : home_text;
    } else if (cwd == "~") {
        resolved = home_text;
    } else if (cwd.size() >= 2 && cwd[0] == '~' && rules.is_separator(cwd[1])) {
        resolved = rules.join(home_text, std::string_view(cwd).substr(2));
    } else if (rules.is_full(cwd)) {
        resolved = cwd;
    } else if (project_text) {
        resolved = rules.join(*project_text, cwd);
    } else {
        return make_error(not_full_path_text(cwd));
    }
    // Only a home folder that is not a full path gets here unresolved.
    if (!rules.is_full(resolved)) return make_error(not_full_path_text(cwd));
    if (!rules.is_folder(resolved)) return make_error("There is no folder at " + resolved + ".");

    std::shared_ptr<const os::UniqueFd> folder;
    if (project_text) {
        auto outside = [&] {
            return make_error(resolved + " is outside the project folder (" + *project_text +
                              "). Vanto AI can only work inside the project folder here.");
        };
        auto canonical_folder = rules.canonical(resolved);
        auto canonical_project = rules.canonical(*project_text);
        // Containment is judged on canonical forms. A folder or project whose canonical form can't
        // be found also counts as outside.
        if (!canonical_folder || !canonical_project ||
            !rules.starts_with(canonical_folder.value(), canonical_project.value())) {
            return outside();
        }
#ifndef _WIN32
        // The canonical form holds no link, so one met on the way now was put
        // there after the check: what it leads to was never checked.
        if (hold_folder) {
            auto opened = os::open_real_folder(os::path_from_utf8(canonical_folder.value()));
            // A failed open of the canonical folder is reported as outside, not as missing.
            if (!opened) return outside();
            folder = std::make_shared<const os::UniqueFd>(std::move(opened).value());
        }
#endif
    }
#ifndef _WIN32
    if (hold_folder && !folder) {
        // Without a project, the folder is opened as a path-only directory handle (O_PATH).
        // O_CLOEXEC keeps the handle from being inherited across exec.
        os::UniqueFd opened(::open(resolved.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!opened.valid()) return make_error("There is no folder at " + resolved + ".");
        folder = std::make_shared<const os::UniqueFd>(std::move(opened));
    }
#endif

    ShellRequest request;
    request.command = std::move(command);
    request.cwd = os::path_from_utf8(resolved);
    // The timeout is read only after every path check has passed; a bad timeout never fails the
    // request.
    request.timeout = read_timeout(arguments);
    request.folder = std::move(folder);
    return request;
}

}  // namespace

Result<ShellRequest> parse_shell_request(const nlohmann::json& arguments, const std::filesystem::path& home,
                                         const std::optional<std::filesystem::path>& project) {
    return read_shell_request(arguments, home, project, os::native_path_rules(), true);
}

Result<ShellRequest> parse_shell_request(const nlohmann::json& arguments, const std::filesystem::path& home,
                                         const std::optional<std::filesystem::path>& project,
                                         const os::PathRules& rules) {
    return read_shell_request(arguments, home, project, rules, false);
}

// Keeps the same first 4 MiB as the reader threads and still reads to the end.
std::string read_pipe(os::UniqueFd pipe) {
    std::string kept;
    drain(pipe.get(), [&](const char* data, std::size_t count) { append_within_limit(kept, data, count); });
    pipe.reset();
    return kept;
}

void kill_process_tree(os::ChildProcess& child) {
    // Once the end has been collected the id may belong to someone else.
    if (child.reaped()) return;
    os::kill_process_tree(child.id());
    (void)child.kill();
}

StepOutcome run_shell_command(const ShellRequest& request, const StopFlag& stop, const RunnerTimings& timings) {
    // Built once and shared by every start failure below.
    static const std::string kStartFailed = "The command couldn't be started: ";

    auto out_pipe = os::make_pipe();
    if (!out_pipe) return StepOutcome::failure(kStartFailed + out_pipe.error());
    auto err_pipe = os::make_pipe();
    if (!err_pipe) return StepOutcome::failure(kStartFailed + err_pipe.error());

    // The readers start before the command, so a refused thread leaves nothing
    // running; until the command starts they simply wait on empty pipes.
    Reader out_reader, err_reader;
    try {
        out_reader.thread = std::thread(read_into, std::move(out_pipe->read_end), out_reader.state);
        err_reader.thread = std::thread(read_into, std::move(err_pipe->read_end), err_reader.state);
    } catch (const std::system_error& e) {
        // Closing the write ends gives an already started reader end of stream, so the join
        // returns. Only the stdout reader can have started when the second thread fails.
        out_pipe->write_end.reset();
        err_pipe->write_end.reset();
        if (out_reader.thread.joinable()) out_reader.thread.join();
        return StepOutcome::failure(kStartFailed + e.code().message());
    }

    os::SpawnOptions options;
#ifdef _WIN32
    options.program = std::string(os::kWindowsCommandInterpreter);
    options.command_line = os::windows_command_line(request.command);
#else
    options.program = "/bin/sh";
    options.arguments = {"sh", "-c", request.command};
#endif
#ifndef _WIN32
    // Prefers the held folder handle, so a link swapped after the check cannot redirect the
    // command.
    if (request.folder && request.folder->valid()) {
        options.working_folder_fd = request.folder->get();
    } else {
        options.working_folder = request.cwd;
    }
#else
    options.working_folder = request.cwd;
#endif
    options.added_environment = added_environment();
    options.stdout_fd = out_pipe->write_end.get();
    options.stderr_fd = err_pipe->write_end.get();
    // The command gets a session of its own, apart from the program's, and kill_process_tree then
    // ends its process group.
    options.new_session = true;
    auto started = os::spawn_process(options);
    // Only the child holds the write ends now, so the readers see the end of
    // the streams when it (and whatever it left behind) closes them.
    out_pipe->write_end.reset();
    err_pipe->write_end.reset();
    // The readers see end of stream at once because the write ends are already closed; they are
    // collected only so their threads are joined or released.
    if (!started) {
        auto deadline = Clock::now() + timings.reader_grace;
        collect(out_reader, deadline);
        collect(err_reader, deadline);
        return StepOutcome::failure(kStartFailed + started.error());
    }
    os::ChildProcess child = std::move(started).value();
    const auto start = Clock::now();
    const auto limit = std::chrono::seconds(request.timeout);

    End end;
    int exit_code = 0;
    for (;;) {
        // If the child can't be queried, it is ended and the readers are released without waiting.
        auto status = child.try_wait();
        if (!status) {
            kill_process_tree(child);
            abandon(out_reader);
            abandon(err_reader);
            return StepOutcome::failure("The command couldn't be watched: " + status.error());
        }
        if (status.value()) {
            exit_code = *status.value();
            end = End::Exited;
            break;
        }
        // The order of checks means a finished exit beats a stop, and a stop beats a timeout.
        if (is_raised(stop)) {
            end = End::Stopped;
            break;
        }
        auto left = limit - (Clock::now() - start);
        if (left <= Clock::duration::zero()) {
            end = End::TimedOut;
            break;
        }
        // Wakes as soon as the command ends; the stop flag and the time-out
        // are looked at again after at most one poll interval.
        auto wait = std::min<Clock::duration>(timings.poll_interval, left);
        // Example: with a 40 ms poll, each wait is at most 40 ms and the last is cut to the time
        // left. Rounding up to whole milliseconds turns a 0.3 ms remainder into 1 ms rather than
        // 0, so the loop never spins.
        child.await_end(std::chrono::ceil<std::chrono::milliseconds>(wait));
    }
    if (end != End::Exited) {
        // The tree is killed before the wait reaps the child, while the id still belongs to it.
        kill_process_tree(child);
        (void)child.wait();
    }

    // One deadline is shared by both readers, so the total wait is at most one reader_grace.
    auto deadline = Clock::now() + timings.reader_grace;
    std::string output = stream_text(collect(out_reader, deadline));
    std::string errors = stream_text(collect(err_reader, deadline));

    StepOutcome outcome;
    switch (end) {
        case End::Exited:
            outcome.text = "Exit code: " + std::to_string(exit_code);
            outcome.label = "Exit code " + std::to_string(exit_code);
            break;
        case End::TimedOut:
            outcome.text = "Stopped after " + std::to_string(request.timeout) + " seconds: it ran past its timeout.";
            outcome.label = "Timed out after " + std::to_string(request.timeout) + " s";
            break;
        case End::Stopped:
            outcome.text = "Stopped by the person before it finished.";
            outcome.label = "Stopped";
            break;
    }
    if (!output.empty()) outcome.text += "\n--- output ---\n" + output;
    // "(no output)" appears only when both streams are empty after trimming.
    if (output.empty() && errors.empty()) outcome.text += "\n(no output)";
    if (!errors.empty()) outcome.text += "\n--- errors ---\n" + errors;
    // `started` is true for exit, timeout and stop alike, so the step ends as done.
    outcome.started = true;
    // The flag is read again here, so a stop raised just after the command exited still marks the
    // outcome as stopped, alongside the exit-code text.
    outcome.stopped = is_raised(stop);
    return outcome;
}

}  // namespace vanto_ai::agent
