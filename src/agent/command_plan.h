// What a run_command step's "cwd" and "timeout_seconds" come to: the folder the
// command will start in and the limit it will be stopped at. The runner reads
// its request through this, and the approval window shows the same figures,
// so what the person is told is what is applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/os/paths.h"

namespace vanto_ai::agent {

inline constexpr std::uint32_t kDefaultCommandTimeout = 120;
inline constexpr std::uint32_t kLongestCommandTimeout = 600;

struct CommandPlan {
    // Where the folder comes from: the step left "cwd" empty (after trimming)
    // and the project folder or the home folder is used, or the step named it.
    enum class From { Project, Home, Given };

    // The "cwd" text trimmed at both ends (empty when absent or not a text);
    // the failure texts name it.
    std::string cwd;
    // The folder the command will start in, UTF-8; none when the text can't
    // be made a full path (the step then fails before anything runs). Whether
    // it exists and lies inside the project folder is checked at run time.
    std::optional<std::string> folder;
    From from = From::Given;
    // Whole seconds, 1 to 600: fractions cut toward zero, negative values and
    // values that are not numbers taken as 0, then 0 as 1 and more than 600 as 600.
    std::uint32_t timeout = kDefaultCommandTimeout;
};

// Uses only the rules' text operations (no file system). Any thread.
CommandPlan plan_command(const nlohmann::json& arguments, std::string_view home,
                         const std::optional<std::string>& project, const os::PathRules& rules);

}  // namespace vanto_ai::agent
