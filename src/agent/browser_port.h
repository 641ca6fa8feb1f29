// The agent browser as the step worker sees it: the browser steps and the
// element inspection. The worker is given one of these; the program's agent
// browser implements it, and tests give a double.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/shell.h"
#include "platform/shell/app.h"

namespace vanto_ai::agent {

// A numbered page element: its one-line description and whether it is a
// password field.
struct PageElement {
    std::string line;
    bool password = false;
    bool operator==(const PageElement&) const = default;
};

class BrowserPort {
public:
    virtual ~BrowserPort() = default;

    // Carries out one step whose name begins with "browser_" through the
    // Agent's browser handle; a name that is none of the browser steps is
    // answered here too. Worker thread.
    virtual StepOutcome browser_step(const shell::AppHandle& browser, std::string_view name,
                                     const nlohmann::json& arguments) = 0;

    // Describes the element with that number in the page open in the agent
    // browser; none when no page is open, the script fails or no element has
    // the number. Worker thread.
    virtual std::optional<PageElement> inspect_element(const shell::AppHandle& browser, std::int64_t ref) = 0;
};

// Stands in while the program has no agent browser: every browser step fails
// and no element is found.
class NoBrowser final : public BrowserPort {
public:
    StepOutcome browser_step(const shell::AppHandle&, std::string_view, const nlohmann::json&) override {
        return StepOutcome::failure("Vanto AI's browser isn't available on this computer.");
    }
    std::optional<PageElement> inspect_element(const shell::AppHandle&, std::int64_t) override {
        return std::nullopt;
    }
};

}  // namespace vanto_ai::agent
