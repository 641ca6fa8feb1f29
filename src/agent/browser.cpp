// Placeholder until the agent browser is built.
#include "agent/browser.h"

namespace vanto_ai::agent {

StepOutcome AgentBrowser::browser_step(const shell::AppHandle& browser, std::string_view name,
                                       const nlohmann::json& arguments) {
    return NoBrowser().browser_step(browser, name, arguments);
}

std::optional<PageElement> AgentBrowser::inspect_element(const shell::AppHandle&, std::int64_t) { return std::nullopt; }

}  // namespace vanto_ai::agent
