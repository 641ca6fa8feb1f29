/*
 * Turns a run_command step's JSON arguments into a CommandPlan. find_argument looks a key up only
 * when the arguments are an object, and read_timeout reduces any JSON number to whole seconds from
 * 1 to 600. plan_command trims the "cwd" text, resolves it against the home or project folder with
 * the given PathRules, and keeps the result as the folder only when it is a full path.
 */
#include "agent/command_plan.h"

#include <cmath>
#include <limits>

#include "platform/text/utf8.h"

namespace vanto_ai::agent {

namespace {

const nlohmann::json* find_argument(const nlohmann::json& arguments, const char* key) {
    if (!arguments.is_object()) return nullptr;
    auto found = arguments.find(key);
    return found == arguments.end() ? nullptr : &*found;
}

// Each numeric JSON kind has its own branch, so no conversion goes out of range: -5 becomes 0 and
// then 1, 2.9 becomes 2, and 1e30 saturates and then clamps to 600. A missing value or one that is
// not a number keeps the default of 120.
std::uint32_t read_timeout(const nlohmann::json* value) {
    std::uint64_t seconds = kDefaultCommandTimeout;
    if (value && value->is_number()) {
        if (value->is_number_unsigned()) {
            seconds = value->get<std::uint64_t>();
        } else if (value->is_number_integer()) {
            std::int64_t whole = value->get<std::int64_t>();
            seconds = whole < 0 ? 0 : static_cast<std::uint64_t>(whole);
        } else {
            double number = value->get<double>();
            // 2^64: the first value beyond the unsigned range.
            constexpr double kBeyondRange = 18446744073709551616.0;
            // NaN and non-positive floats become 0, which is later raised to 1. The cast further
            // down runs only on values that fit in 64 bits, because a cast out of range is
            // undefined.
            if (std::isnan(number) || number <= 0) {
                seconds = 0;
            } else if (number >= kBeyondRange) {
                seconds = std::numeric_limits<std::uint64_t>::max();
            } else {
                seconds = static_cast<std::uint64_t>(number);
            }
        }
    }
    if (seconds == 0) seconds = 1;
    if (seconds > kLongestCommandTimeout) seconds = kLongestCommandTimeout;
    return static_cast<std::uint32_t>(seconds);
}

}  // namespace

CommandPlan plan_command(const nlohmann::json& arguments, std::string_view home,
                         const std::optional<std::string>& project, const os::PathRules& rules) {
    CommandPlan plan;
    plan.timeout = read_timeout(find_argument(arguments, "timeout_seconds"));
    if (const auto* cwd = find_argument(arguments, "cwd"); cwd && cwd->is_string()) {
        plan.cwd = std::string(text::trim_white_space(cwd->get_ref<const std::string&>()));
    }
    const std::string& cwd = plan.cwd;

    std::optional<std::string> resolved;
    if (cwd.empty()) {
        plan.from = project ? CommandPlan::From::Project : CommandPlan::From::Home;
        resolved = project ? *project : std::string(home);
    } else if (cwd == "~") {
        resolved = std::string(home);
    } else if (cwd.size() >= 2 && cwd[0] == '~' && rules.is_separator(cwd[1])) {
        resolved = rules.join(home, std::string_view(cwd).substr(2));
    } else if (rules.is_full(cwd)) {
        resolved = cwd;
    } else if (project) {
        resolved = rules.join(*project, cwd);
    }
    // Only a home folder that is not a full path gets here with a text that isn't.
    if (resolved && rules.is_full(*resolved)) plan.folder = std::move(resolved);
    return plan;
}

}  // namespace vanto_ai::agent
