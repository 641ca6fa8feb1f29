// A test double of the agent browser: answers browser steps with a set
// outcome, describes the elements it was given, and records what it was asked.
// Thread-safe: the worker calls it on its thread, tests read it on theirs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/browser_port.h"

namespace vanto_ai::testing {

class FakeBrowser final : public agent::BrowserPort {
public:
    agent::StepOutcome browser_step(const shell::AppHandle& browser, std::string_view name,
                                    const nlohmann::json& arguments) override;
    std::optional<agent::PageElement> inspect_element(const shell::AppHandle& browser, std::int64_t ref) override;

    // What the next steps answer (default: started, text "page", label "Read").
    void set_outcome(agent::StepOutcome outcome);
    // The element with that number in the "open page".
    void set_element(std::int64_t ref, agent::PageElement element);

    // The steps carried out, in order: name and arguments.
    std::vector<std::pair<std::string, nlohmann::json>> steps() const;
    // The element numbers inspected, in order.
    std::vector<std::int64_t> inspected() const;

private:
    mutable std::mutex lock_;
    agent::StepOutcome outcome_{"page", "Read", "", true, false};
    std::map<std::int64_t, agent::PageElement> elements_;
    std::vector<std::pair<std::string, nlohmann::json>> steps_;
    std::vector<std::int64_t> inspected_;
};

}  // namespace vanto_ai::testing
