// Feeds review_tool_call arbitrary run_command, browser_open and browser_type
// arguments. Checks: no crash, the review (literal screen, linear forms)
// agrees with every rule run as written, with JIT code or in the interpreter
// alone, and both text forms map every concern.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "agent/safety.h"
#include "platform/regex/regex.h"

namespace {

using vanto_ai::agent::SafetyConcern;

bool unjudged(const std::vector<SafetyConcern>& concerns) {
    for (const SafetyConcern& c : concerns) {
        if (c.reason == vanto_ai::agent::kNotFullyCheckedReason) return true;
    }
    return false;
}

void check_forms(const std::vector<SafetyConcern>& concerns) {
    if (vanto_ai::agent::format_concern_clause(concerns).size() != concerns.size()) std::abort();
    if (vanto_ai::agent::format_concern_sentence(concerns).size() != concerns.size()) std::abort();
    for (const SafetyConcern& c : concerns) {
        if (c.reason.empty()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::optional<vanto_ai::regex::InterpreterOnly> interpreter;
    if (data[0] & 4) interpreter.emplace();
    switch (data[0] % 4) {
        case 0: {
            auto concerns = vanto_ai::agent::review_tool_call("run_command", {{"command", text}});
            check_forms(concerns);
            // The screen only skips rules that can't match, and the linear forms
            // match where the rules do. (The rules as written may run out of
            // budget where the linear forms don't, so those are not compared.)
            auto reference = vanto_ai::agent::review_command_unscreened(text);
            if (!unjudged(concerns) && !unjudged(reference) && !(concerns == reference)) std::abort();
            break;
        }
        case 1: check_forms(vanto_ai::agent::review_tool_call("browser_open", {{"url", text}})); break;
        case 2: check_forms(vanto_ai::agent::review_tool_call("browser_type", {{"text", text}})); break;
        case 3: {
            // Whole argument objects of any shape.
            nlohmann::json args = nlohmann::json::parse(text, nullptr, false);
            for (const char* name : {"run_command", "browser_open", "browser_type"}) {
                check_forms(vanto_ai::agent::review_tool_call(name, args));
            }
            break;
        }
    }
    return 0;
}
