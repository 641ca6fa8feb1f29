// A small wrapper around PCRE2 (8-bit, UTF + Unicode properties, JIT).
// A compiled Regex is immutable and may be searched from any thread at once;
// each thread keeps its own match data and JIT stack.
#pragma once

#include "platform/text/utf8.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vanto_ai::regex {

// What one search found. Limit means the engine gave up (its backtracking
// budget, its stack or another engine error): the answer is unknown, which a
// caller must never read as "no match".
enum class Status { Match, NoMatch, Limit };

struct Span {
    bool matched = false;  // false for a group that took no part in the match
    size_t begin = 0;      // byte offsets into the subject
    size_t end = 0;
};

enum class Subject {
    Unchecked,  // the engine validates the UTF-8 first (invalid UTF-8 gives Limit)
    ValidUtf8,  // the caller has validated it; the engine skips its check
};

// A work budget shared by several searches: every callout that a pattern passes
// ("(?C1)", placed where backtracking repeats) costs one step. A search that
// runs out stops with Limit. Belongs to one thread at a time.
struct Budget {
    uint64_t steps = 0;
};

class Regex {
public:
    // Compiles with UTF, Unicode properties for \s \S \w \b, and '$' matching only
    // at the very end of the text; JIT-compiled where the platform allows it.
    // The error is the engine's message with the offset of the fault.
    static Result<Regex> compile(std::string_view pattern);

    // Unanchored search for the first match. Without a budget callouts cost nothing.
    Status find(std::string_view subject, Subject kind = Subject::Unchecked, Budget* budget = nullptr) const;
    // The same, filling groups[0] (the whole match) and one Span per capture group.
    Status find(std::string_view subject, std::vector<Span>& groups, Subject kind = Subject::Unchecked,
                Budget* budget = nullptr) const;

    size_t capture_count() const;
    bool jit_compiled() const;
    const std::string& pattern() const;

    struct Code;

private:
    explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
    std::shared_ptr<const Code> code_;
};

// While one lives, the searches of its thread run in the interpreter even for
// expressions that have JIT code, so tests can check that both engines give the
// same answers. Scoped to the constructing thread; nestable.
class InterpreterOnly {
public:
    InterpreterOnly();
    ~InterpreterOnly();
    InterpreterOnly(const InterpreterOnly&) = delete;
    InterpreterOnly& operator=(const InterpreterOnly&) = delete;

private:
    bool previous_;
};

// The text helpers the rules use, from the shared UTF-8 module.
using text::is_valid_utf8;
using text::is_white_space;
using text::to_valid_utf8;
using text::trim_white_space;

// The non-empty runs of text between white space.
std::vector<std::string_view> split_white_space(std::string_view text);

// The same runs one at a time, without building a list (for long texts).
class WordCursor {
public:
    explicit WordCursor(std::string_view text) : text_(text) {}
    // The next word, or false when there is none.
    bool next(std::string_view& word);

private:
    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace vanto_ai::regex
