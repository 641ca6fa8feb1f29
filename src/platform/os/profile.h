// The platform profile: every value that differs between the Windows build and
// this Linux build, kept in one place.
#pragma once

#include <optional>
#include <string_view>

namespace vanto_ai::os {

struct PlatformProfile {
    // In the agent status, Prepared, the init script, the User-Agent and the update target.
    std::string_view platform_name;
    // Device name prefix, as in "Vanto AI for Linux ({computer})".
    std::string_view device_name_prefix;
    // Heading of a run_command approval.
    std::string_view run_command_heading;
    // The shell's private schemes and the http host it serves assets and IPC on, if any.
    std::string_view asset_scheme;
    std::string_view ipc_scheme;
    std::optional<std::string_view> asset_http_host;
    std::optional<std::string_view> ipc_http_host;
};

inline constexpr PlatformProfile kWindowsProfile{
    "windows",
    "Vanto AI for Windows",
    "Vanto AI wants to run a command in Command Prompt",
    "vanto-ai",
    "ipc",
    "vanto-ai.localhost",
    "ipc.localhost",
};

inline constexpr PlatformProfile kLinuxProfile{
    "linux",
    "Vanto AI for Linux",
    "Vanto AI wants to run a command in the shell",
    "vanto-ai",
    "vanto-ipc",
    std::nullopt,
    std::nullopt,
};

// The profile of this build.
#ifdef _WIN32
inline constexpr const PlatformProfile& kProfile = kWindowsProfile;
#else
inline constexpr const PlatformProfile& kProfile = kLinuxProfile;
#endif

}  // namespace vanto_ai::os
