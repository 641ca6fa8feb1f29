// The agent browser: the window "agent-browser" that browser steps drive, and
// the BrowserPort the worker is given.
#pragma once

#include "agent/browser_port.h"

namespace vanto_ai::agent {

class AgentBrowser final : public BrowserPort {
public:
    StepOutcome browser_step(const shell::AppHandle& browser, std::string_view name,
                             const nlohmann::json& arguments) override;
    std::optional<PageElement> inspect_element(const shell::AppHandle& browser, std::int64_t ref) override;
};

}  // namespace vanto_ai::agent
