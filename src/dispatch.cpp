/*
 * Turns page calls into command bodies and answers each one through its resolver. invoke_handler
 * looks the name up in kCommands and returns false for an unknown name. AgentPrepare, CodePickDir
 * and CheckForUpdates are copied into a shared TaskCall and handed to the run time found in the
 * application's state. Every other command runs in run_on_main before the handler returns.
 * ArgReader reads arguments by key, and settle resolves a body's Result with a writer function's
 * JSON text or rejects with the error text; thrown exceptions also become rejection text.
 */
#include "dispatch.h"

#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/approval.h"
#include "agent/commands.h"
#include "agent/records.h"
#include "agent/worker.h"
#include "platform/runtime/runtime.h"
#include "updates/updates.h"

namespace vanto_ai {

namespace {

using nlohmann::json;
using shell::InvokeRequest;
using shell::InvokeResolver;

// One entry per command; invoke_handler's switch splits these into task commands and main-thread
// commands.
enum class Command {
    AgentState,
    AgentSetMode,
    AgentSetDefault,
    AgentPrepare,
    AgentRelay,
    AgentSync,
    AgentStop,
    CodeDir,
    CodeSetDir,
    CodePickDir,
    CheckForUpdates,
    ApprovalCurrent,
    ApprovalDecide,
};

// Exact, case-sensitive names; the search stops at the first match, so a repeated name would only
// ever reach its first entry.
constexpr std::pair<std::string_view, Command> kCommands[] = {
    {"agent_state", Command::AgentState},
    {"agent_set_mode", Command::AgentSetMode},
    {"agent_set_default", Command::AgentSetDefault},
    {"agent_prepare", Command::AgentPrepare},
    {"agent_relay", Command::AgentRelay},
    {"agent_sync", Command::AgentSync},
    {"agent_stop", Command::AgentStop},
    {"code_dir", Command::CodeDir},
    {"code_set_dir", Command::CodeSetDir},
    {"code_pick_dir", Command::CodePickDir},
    {"check_for_updates", Command::CheckForUpdates},
    {"approval_current", Command::ApprovalCurrent},
    {"approval_decide", Command::ApprovalDecide},
};

// Linear scan of the thirteen entries; none means invoke_handler leaves the call to the shell by
// returning false.
std::optional<Command> find_command(std::string_view name) {
    for (const auto& [text, command] : kCommands)
        if (text == name) return command;
    return std::nullopt;
}

// ---- Arguments ------------------------------------------------------------

constexpr std::string_view kI64Name = "i64";
// A byte count, not a character count; describe quotes strings up to this length whole.
constexpr std::size_t kFoundStringLimit = 64;

// to_chars writes the shortest text that reads back to the same double. ".0" is added only when
// that text has no '.', exponent or 'n' (which covers "inf" and "nan"), so 3 becomes "3.0" while
// "1e+20" stays as is.
std::string format_double(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// The reader's description of the value it met, as in "string \"7\"".
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + format_double(v.get<double>()) + "`";
        case json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            // A 64-byte string is quoted whole; only strings of 65 bytes or more are cut, so
            // s[cut] below is always in range.
            if (s.size() <= kFoundStringLimit) return "string " + agent::json_string(s);
            // A long text is cut on a character boundary so the rejection stays short.
            std::size_t cut = kFoundStringLimit;
            while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
            // The loop above backs off continuation bytes: when byte 64 is the second byte of a
            // two-byte character starting at 63, cut becomes 63.
            std::string quoted = agent::json_string(s.substr(0, cut));
            // The marker goes in before the last character of the quoted text rather than after
            // it.
            quoted.insert(quoted.size() - 1, "\xE2\x80\xA6");
            return "string " + quoted;
        }
        // Containers are named by kind only; their contents never appear in the rejection.
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::binary: return "byte array";
        case json::value_t::discarded: return "nothing";
    }
    // Reached only for a type value that none of the cases names.
    return "a value";
}

// For a string argument "7" where an integer is wanted this gives: invalid type: string "7",
// expected i64.
std::string invalid_type(const json& v, std::string_view expectation) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expectation);
}

// Reads the arguments of one call by key, with the types of the command table.
// Each failure is the whole rejection text.
class ArgReader {
public:
    // Holds a view of the name and a reference to the arguments, so it must not outlive them:
    // run_on_main's request and a task's shared TaskCall both outlast their readers.
    ArgReader(std::string_view command, const json& args, bool bytes_payload)
        : command_(command), args_(args), bytes_payload_(bytes_payload) {}

    // Absent or null: none.
    Result<std::optional<std::int64_t>> optional_integer(std::string_view key) const {
        // A lookup failure (bytes payload) is passed on even though the key is optional.
        auto value = find(key);
        if (!value) return make_error(value.error());
        // A key present with the value null counts the same as an absent key.
        if (!*value || (*value)->is_null()) return std::optional<std::int64_t>();
        auto n = integer_of(key, **value);
        if (!n) return make_error(n.error());
        return std::optional<std::int64_t>(n.value());
    }
    // An absent key is a missing-key error; a null value reaches integer_of and fails there as
    // "invalid type: null, expected i64".
    Result<std::int64_t> integer(std::string_view key) const {
        auto value = find(key);
        if (!value) return make_error(value.error());
        if (!*value) return make_error(missing(key));
        return integer_of(key, **value);
    }
    // Like integer: absent is missing, null is an invalid type against "a string".
    Result<std::string> text(std::string_view key) const {
        auto value = find(key);
        if (!value) return make_error(value.error());
        if (!*value) return make_error(missing(key));
        return text_of(key, **value);
    }
    Result<std::optional<std::string>> optional_text(std::string_view key) const {
        auto value = find(key);
        if (!value) return make_error(value.error());
        if (!*value || (*value)->is_null()) return std::optional<std::string>();
        auto s = text_of(key, **value);
        if (!s) return make_error(s.error());
        return std::optional<std::string>(std::move(s.value()));
    }

private:
    // The value under the key, or none when the key is absent. Arguments that
    // are not an object have no keys.
    Result<const json*> find(std::string_view key) const {
        // With a bytes payload every key lookup fails, optional keys included; commands that read
        // no key, such as agent_sync, are unaffected.
        if (bytes_payload_)
            return make_error(invalid(key, "command " + std::string(command_) + " expected a value for key " +
                                               std::string(key) + " but the IPC call used a bytes payload"));
        // An array, string or null as the whole argument behaves as an empty object: optional keys
        // give none, required keys are missing.
        if (!args_.is_object()) return static_cast<const json*>(nullptr);
        auto it = args_.find(key);
        return it == args_.end() ? nullptr : &*it;
    }
    Result<std::int64_t> integer_of(std::string_view key, const json& v) const {
        // A signed integer is taken as it is.
        if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
        // Non-negative numbers can arrive as unsigned; those up to INT64_MAX convert, and
        // 9223372036854775808 is rejected as an invalid value.
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(u);
            return make_error(
                invalid(key, "invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(kI64Name)));
        }
        // 1.0 and 1e3 arrive as floating point: a fraction or an exponent was written.
        return make_error(invalid(key, invalid_type(v, kI64Name)));
    }
    Result<std::string> text_of(std::string_view key, const json& v) const {
        if (!v.is_string()) return make_error(invalid(key, invalid_type(v, "a string")));
        return v.get<std::string>();
    }
    // For agent_set_mode without mode: invalid args `mode` for command `agent_set_mode`: command
    // agent_set_mode missing required key mode.
    std::string missing(std::string_view key) const {
        return invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key));
    }
    std::string invalid(std::string_view key, const std::string& reason) const {
        return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + reason;
    }

    std::string_view command_;
    const json& args_;
    bool bytes_payload_;
};

// ---- Answers --------------------------------------------------------------

void reject_text(const InvokeResolver& resolver, std::string_view text) { resolver.reject(json(std::string(text))); }

// Writers turn a body's value into the JSON text that settle resolves with.
std::string null_json(const Unit&) { return "null"; }
std::string status_json(const agent::AgentStatus& status) { return agent::serialize_agent_status(status); }
std::string prepared_json(const agent::Prepared& prepared) { return agent::serialize_prepared(prepared); }
std::string bool_json(bool value) { return value ? "true" : "false"; }
std::string text_or_null_json(const std::optional<std::string>& text) {
    return text ? agent::json_string(*text) : "null";
}
std::string approval_json(const std::optional<agent::ApprovalRequest>& request) {
    return agent::serialize_current_approval(request);
}

// Resolves with the written value, or rejects with the body's text.
template <class T, class Write>
void settle(const InvokeResolver& resolver, const Result<T>& result, Write write) {
    // A failed Result rejects with its error as a JSON string, and the writer is not called.
    if (!result) {
        reject_text(resolver, result.error());
        return;
    }
    resolver.resolve_json_text(write(result.value()));
}

// ---- Main-thread commands -------------------------------------------------

#define VANTO_READ_ARG(name, expr)                  \
    auto name = (expr);                             \
    if (!name) {                                    \
        reject_text(request.resolver, name.error()); \
        return;                                     \
    }

// Each case reads its keys in order; the macro rejects and returns at the first failing key, so
// later keys are never read and only the first failure is reported.
void run_on_main(InvokeRequest& request, Command command) {
    const ArgReader args(request.command, request.args, request.bytes_payload);
    const InvokeResolver& resolver = request.resolver;
    const shell::AppHandle& app = request.app;
    switch (command) {
        case Command::AgentState: {
            // vanto stays optional here and is passed on as read, none included.
            VANTO_READ_ARG(vanto, args.optional_integer("vanto"));
            settle(resolver, agent::agent_state(app, *vanto), status_json);
            return;
        }
        case Command::AgentSetMode: {
            VANTO_READ_ARG(vanto, args.optional_integer("vanto"));
            VANTO_READ_ARG(mode, args.text("mode"));
            settle(resolver, agent::agent_set_mode(app, *vanto, *mode), status_json);
            return;
        }
        case Command::AgentSetDefault: {
            VANTO_READ_ARG(mode, args.text("mode"));
            settle(resolver, agent::agent_set_default(app, *mode), null_json);
            return;
        }
        case Command::AgentRelay: {
            VANTO_READ_ARG(call, args.text("call"));
            settle(resolver, agent::agent_relay(app, *call), null_json);
            return;
        }
        case Command::AgentSync:
            settle(resolver, agent::agent_sync(app), null_json);
            return;
        case Command::AgentStop: {
            VANTO_READ_ARG(vanto, args.optional_integer("vanto"));
            // The agent is taken straight from the state registry; without one the call is
            // rejected with the agent's own text, and the stop itself yields no Result, so null is
            // resolved directly.
            auto found = app.state().get<agent::Agent>();
            if (!found) {
                reject_text(resolver, agent::kNoAgentText);
                return;
            }
            agent::stop_steps(*found, *vanto);
            resolver.resolve_json_text("null");
            return;
        }
        case Command::CodeDir: {
            // The code-directory commands require vanto, unlike the agent commands.
            VANTO_READ_ARG(vanto, args.integer("vanto"));
            settle(resolver, agent::code_dir(app, *vanto), text_or_null_json);
            return;
        }
        case Command::CodeSetDir: {
            VANTO_READ_ARG(vanto, args.integer("vanto"));
            // An absent or null dir passes none to code_set_dir.
            VANTO_READ_ARG(dir, args.optional_text("dir"));
            settle(resolver, agent::code_set_dir(app, *vanto, *dir), text_or_null_json);
            return;
        }
        case Command::ApprovalCurrent:
            // Passes the calling window so the body can tell which window asks.
            settle(resolver, agent::approval_current(app, request.window), approval_json);
            return;
        case Command::ApprovalDecide: {
            // The body tests the window first as well; testing it here too
            // keeps a refused window from having its arguments read at all.
            if (request.window.label() != agent::kApprovalWindowLabel) {
                reject_text(resolver, agent::kOnlyApprovalWindowText);
                return;
            }
            // id is read before decision, so a call missing both reports id.
            VANTO_READ_ARG(id, args.text("id"));
            VANTO_READ_ARG(decision, args.text("decision"));
            settle(resolver, agent::approval_decide(app, request.window, *id, *decision), bool_json);
            return;
        }
        // invoke_handler routes these to start_task; reaching here would leave the call
        // unanswered.
        case Command::AgentPrepare:
        case Command::CodePickDir:
        case Command::CheckForUpdates:
            break;  // task commands never come here
    }
}

#undef VANTO_READ_ARG

// ---- Task commands --------------------------------------------------------

// What a task keeps of its call.
struct TaskCall {
    // The fields the task reads after the request is gone: args is moved in, and the app handle
    // and resolver are copies.
    std::string command;
    json args;
    bool bytes_payload = false;
    shell::AppHandle app;
    InvokeResolver resolver;
};

// A command that ended by an exception instead of an answer.
std::string abnormal_end_text(std::string_view command, std::string_view what) {
    // For agent_prepare this reads "agent_prepare ended abnormally: " followed by the exception's
    // text.
    return std::string(command) + " ended abnormally: " + std::string(what);
}

// Runs the task's work; a task that throws rejects its call with the failure.
template <class F>
void run_task(const TaskCall& call, F&& work) {
    // Catches on the task's own thread, where invoke_handler's try no longer applies.
    try {
        work();
    } catch (const std::exception& e) {
        reject_text(call.resolver, abnormal_end_text(call.command, e.what()));
    } catch (...) {
        reject_text(call.resolver, abnormal_end_text(call.command, "unknown failure"));
    }
}

// Runs on the blocking pool: vanto is read before user, and either failure rejects before
// agent_prepare is called.
void agent_prepare_task(const TaskCall& call) {
    const ArgReader args(call.command, call.args, call.bytes_payload);
    auto vanto = args.optional_integer("vanto");
    if (!vanto) return reject_text(call.resolver, vanto.error());
    auto user = args.optional_integer("user");
    if (!user) return reject_text(call.resolver, user.error());
    settle(call.resolver, agent::agent_prepare(call.app, *vanto, *user), prepared_json);
}

void start_task(InvokeRequest& request, Command command) {
    // An invalid app handle is not asked for its state and counts as no run time.
    auto runtime = request.app.valid() ? request.app.state().get<runtime::Runtime>() : nullptr;
    if (!runtime) {
        reject_text(request.resolver, kNoRuntimeText);
        return;
    }
    // request.args is moved from here, so the request must not be read for its arguments
    // afterwards; each lambda copies the shared pointer and keeps the call alive.
    auto call = std::make_shared<TaskCall>(
        TaskCall{request.command, std::move(request.args), request.bytes_payload, request.app, request.resolver});
    bool started = false;
    switch (command) {
        case Command::AgentPrepare:
            // Straight to the blocking pool: reading two keys needs no worker,
            // and a worker held by an update check must not delay a sign-in.
            started = runtime->spawn_blocking([call] { run_task(*call, [&] { agent_prepare_task(*call); }); });
            break;
        case Command::CodePickDir:
            // code_pick_dir's result goes through the same writer as code_dir.
            started = runtime->spawn_blocking([call] {
                run_task(*call, [&] { settle(call->resolver, agent::code_pick_dir(call->app), text_or_null_json); });
            });
            break;
        case Command::CheckForUpdates:
            // On a worker rather than the blocking pool; the call resolves null only after
            // check_for_updates returns.
            started = runtime->spawn([call] {
                run_task(*call, [&] {
                    updates::check_for_updates(call->app);  // returns once the check is over
                    call->resolver.resolve_json_text("null");
                });
            });
            break;
        // started stays false, so the call is rejected below with the run-time text.
        default:
            break;
    }
    // A spawn that refuses work never runs the lambda, so the call is rejected here on the main
    // thread.
    if (!started) reject_text(request.resolver, kNoRuntimeText);
}

}  // namespace

// Returns true for every known name, whether its body answered, rejected or threw.
bool invoke_handler(InvokeRequest& request) {
    const std::optional<Command> command = find_command(request.command);
    if (!command) return false;
    // Nothing thrown below may reach the shell's event loop; the call is
    // answered with the failure instead (ignored when it was answered already).
    try {
        // The split here must match the task cases in start_task and the no-op cases in
        // run_on_main.
        switch (*command) {
            case Command::AgentPrepare:
            case Command::CodePickDir:
            case Command::CheckForUpdates:
                start_task(request, *command);
                break;
            default:
                run_on_main(request, *command);
                break;
        }
    } catch (const std::exception& e) {
        reject_text(request.resolver, abnormal_end_text(request.command, e.what()));
    } catch (...) {
        reject_text(request.resolver, abnormal_end_text(request.command, "unknown failure"));
    }
    return true;
}

}  // namespace vanto_ai
