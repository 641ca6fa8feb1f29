// The known folders of the Linux profile: where the data folder lives, the
// home folder and the Downloads folder. Each reads the environment when
// called; any thread. The Windows build (folders_win.cpp) gives the known
// folders RoamingAppData, Profile and Downloads instead.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/result.h"

namespace vanto_ai::os {

// The base of per-user application data: $XDG_CONFIG_HOME when it is an
// absolute path, else the home folder joined with ".config".
Result<std::filesystem::path> config_base_dir();

// The data folder of the application: the base joined with the bundle id.
// Nothing is created here.
Result<std::filesystem::path> app_data_dir(std::string_view bundle_id);

// $HOME when it is set and not empty, else the password database's entry.
std::optional<std::filesystem::path> home_dir();

// The XDG user folder DOWNLOAD (from user-dirs.dirs in the config base), or
// none when it isn't configured.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace vanto_ai::os
