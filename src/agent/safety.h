// The local safety review of one step before it runs: an ordered list of
// concerns, each a reason worded to follow "it" and a blocking flag. The first
// blocking concern in the list is the one a caller reports.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vanto_ai::agent {

struct SafetyConcern {
    std::string reason;
    bool blocking;
};

inline bool operator==(const SafetyConcern& a, const SafetyConcern& b) {
    return a.reason == b.reason && a.blocking == b.blocking;
}

// A concern made from a reason alone is not blocking.
SafetyConcern new_concern(std::string reason);

// Given when the rule table could not judge a command (a rule's expression or
// the recursive-delete check ran out of its matching budget, or did not build):
// blocking, so an unreviewed command never passes as reviewed.
inline constexpr std::string_view kNotFullyCheckedReason =
    "is too long or complex for the built-in checks to review fully";

// Reviews run_command ("command"), browser_open ("url") and browser_type
// ("text"); every other name, compared exactly, gives an empty list. Never
// fails, never waits, no input or output. Any thread (the agent worker thread
// in the program).
std::vector<SafetyConcern> review_tool_call(std::string_view name, const nlohmann::json& arguments);

// One text per concern in order: "it {reason}". A failed browser_open address
// check, whose reason is a whole sentence, reads
// "it has an address that can't be opened ({sentence})".
std::vector<std::string> format_concern_clause(const std::vector<SafetyConcern>& concerns);
// One text per concern in order: "It {reason}.". A failed address check gives
// its sentence unchanged.
std::vector<std::string> format_concern_sentence(const std::vector<SafetyConcern>& concerns);

// True for a reason that is a whole sentence (a failed address check) rather
// than a phrase that follows "it".
bool concern_is_sentence(const SafetyConcern& concern);

// How the rule table and the recursive-delete pattern built: the number of
// expressions and one message per expression that did not compile (empty when
// all did). Builds them when no review has yet.
struct SafetyTableReport {
    size_t expressions = 0;
    std::vector<std::string> errors;
};
SafetyTableReport safety_table_report();

// The run_command review with every rule run as written (none skipped for lack
// of its literals, no linear forms): the reference that the review must agree
// with wherever both judge the command (tests, fuzzing). Its cost can grow with
// the square of the text's length until the budget stops it.
std::vector<SafetyConcern> review_command_unscreened(std::string_view command);

}  // namespace vanto_ai::agent
