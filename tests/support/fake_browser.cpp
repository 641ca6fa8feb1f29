/*
 * Implements the fake browser port with every call under one mutex, so the worker thread can
 * record steps and inspections while the test thread reads them back as copies. browser_step logs
 * the name and arguments and returns the outcome set last. inspect_element logs the number even
 * when no element was set for it, then returns that element or nothing.
 */
#include "support/fake_browser.h"

namespace vanto_ai::testing {

agent::StepOutcome FakeBrowser::browser_step(const shell::AppHandle&, std::string_view name,
                                             const nlohmann::json& arguments) {
    std::lock_guard<std::mutex> guard(lock_);
    steps_.emplace_back(std::string(name), arguments);
    return outcome_;
}

std::optional<agent::PageElement> FakeBrowser::inspect_element(const shell::AppHandle&, std::int64_t ref) {
    std::lock_guard<std::mutex> guard(lock_);
    inspected_.push_back(ref);
    auto it = elements_.find(ref);
    if (it == elements_.end()) return std::nullopt;
    return it->second;
}

void FakeBrowser::set_outcome(agent::StepOutcome outcome) {
    std::lock_guard<std::mutex> guard(lock_);
    outcome_ = std::move(outcome);
}

void FakeBrowser::set_element(std::int64_t ref, agent::PageElement element) {
    std::lock_guard<std::mutex> guard(lock_);
    elements_[ref] = std::move(element);
}

std::vector<std::pair<std::string, nlohmann::json>> FakeBrowser::steps() const {
    std::lock_guard<std::mutex> guard(lock_);
    return steps_;
}

std::vector<std::int64_t> FakeBrowser::inspected() const {
    std::lock_guard<std::mutex> guard(lock_);
    return inspected_;
}

}  // namespace vanto_ai::testing
