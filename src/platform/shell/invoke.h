// The bridge from page scripts to named native commands. A page calls
// window.__VANTO_SHELL__.invoke(command, args) and gets a Promise; the shell
// checks the call against the permission authority, then hands it to the
// application's invoke handler, which answers it now or later.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/app.h"
#include "platform/shell/window.h"

namespace vanto_ai::shell {

// The call's reply channel. Copies share one answer: the first resolve or
// reject wins, later ones are ignored. Any thread. When the last copy goes
// away unanswered, the call is rejected so that no page waits for ever.
class InvokeResolver {
public:
    // `sink` receives (true, value) or (false, error) exactly once, as compact
    // JSON text, on the thread that answered; it marshals to wherever the
    // answer must go.
    using Sink = std::function<void(bool resolved, std::string json_text)>;
    InvokeResolver() = default;
    InvokeResolver(std::string command, Sink sink);

    void resolve(const nlohmann::json& value) const;
    // Resolves with JSON text written elsewhere (records whose key order is
    // fixed); the caller guarantees it is one valid JSON value.
    void resolve_json_text(std::string json_text) const;
    void reject(const nlohmann::json& error) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// One page call that passed the permission check.
struct InvokeRequest {
    std::string command;
    // The arguments object (null when the page sent none), unless the page sent
    // raw bytes: then `bytes_payload` is true and `bytes` holds them.
    nlohmann::json args;
    bool bytes_payload = false;
    std::vector<std::uint8_t> bytes;
    WindowHandle window;  // the calling window
    AppHandle app;
    InvokeResolver resolver;
};

// Any thread: the command a page call addresses, from its URL; only
// {ipc scheme}://localhost/{command} is the bridge (the host exactly, no port,
// no user), the command percent-decoded (a NUL included). None for anything else.
std::optional<std::string> ipc_command_of(std::string_view url);

// A page call's body: at most this many bytes are read; a larger one is refused.
inline constexpr std::size_t kMaxCallBody = 64u << 20;
// Arguments nested deeper than this are refused before they are parsed.
inline constexpr std::size_t kMaxArgsDepth = 128;
// "the call's arguments are larger than 64 MiB"
std::string call_too_large_text();
// Any thread: the arguments of a call that passed the permission check, from
// its body's text (empty: null). Linear in the size; fails with a text when
// the body is not JSON or nests deeper than kMaxArgsDepth.
Result<nlohmann::json> parse_call_args(std::string_view body);

// Runs on the main thread. True when the handler took the call (and answers it,
// now or from any thread later); false rejects it with "Command {} not found".
using InvokeHandler = std::function<bool(InvokeRequest& request)>;

// The shell's handling of one page call, shared by every backend: the check
// (rejected with "Command {} not allowed by ACL"), then the handler (not handled:
// "Command {} not found"). Main thread.
void dispatch_call(const PermissionAuthority& authority, const InvokeHandler& handler, InvokeRequest request,
                   const CallSource& source);

}  // namespace vanto_ai::shell
