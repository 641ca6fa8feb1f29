// The bridge's permission check: which page may call which named command.
// Plain values and pure functions; the authority is safe on any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vanto_ai::shell {

// One entry of a permission manifest: the commands it allows and denies.
struct Permission {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// A grant of permissions to windows (by exact label) and to pages: local pages
// (served by the shell's asset scheme) and/or remote pages whose origin matches
// one of `remote_urls`. A remote pattern is an origin followed by "/*", e.g.
// "https://app.example.com/*" or "http://127.0.0.1:8080/*"; the host is named
// exactly (a wildcard such as "*.example.com" is refused: it would match nothing).
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    bool local = false;
    std::vector<std::string> remote_urls;
    std::vector<std::string> permissions;
};

// Who made a page call: the calling window's label and the engine-set Origin
// header of the calling frame (none when the request carried no Origin).
struct CallSource {
    std::string window_label;
    std::optional<std::string> origin;
};

// The texts the bridge rejects calls with, naming the command as it was sent,
// escaped (a NUL or a line break in it shows as \x00 or \n). Any thread.
std::string not_allowed_text(std::string_view command);  // "Command {} not allowed by ACL"
std::string not_found_text(std::string_view command);     // "Command {} not found"

// Checks a capability against a manifest: every permission it names exists,
// every remote pattern is an origin followed by "/*" whose host holds no
// wildcard. Error text otherwise.
Status<> validate_capability(const std::vector<Permission>& manifest, const Capability& capability);

// The check itself: true when some capability that covers the window and the
// calling page grants a permission allowing `command`, and no such permission
// denies it. A missing, "null" or unparsable origin matches nothing. Origins
// compare as parsed scheme, host and port, exactly.
bool command_allowed(const std::vector<Permission>& manifest, const std::vector<Capability>& capabilities,
                     std::string_view command, const CallSource& source);

// The manifest and the capabilities of one application. Capabilities may be
// added while the application runs (setup adds its runtime ones).
class PermissionAuthority {
public:
    PermissionAuthority() = default;
    // Fails on an invalid capability (see validate_capability) or a duplicate identifier.
    static Result<PermissionAuthority> create(std::vector<Permission> manifest, std::vector<Capability> capabilities);

    PermissionAuthority(PermissionAuthority&& other) noexcept;
    PermissionAuthority& operator=(PermissionAuthority&& other) noexcept;

    // Any thread. Refused (with the reason) when invalid or its identifier is taken.
    Status<> add_capability(Capability capability);
    // Any thread.
    bool allows(std::string_view command, const CallSource& source) const;
    // Any thread: some capability names the window label (only such windows get the bridge).
    bool names_window(std::string_view label) const;

private:
    mutable std::mutex mutex_;
    std::vector<Permission> manifest_;
    std::vector<Capability> capabilities_;
};

}  // namespace vanto_ai::shell
