#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/regex/regex.h"

#include <pcre2.h>

#include <cstdint>

namespace vanto_ai::regex {

namespace {

// Backtracking budget of one search. For the interpreter it counts per start
// position; JIT counts its own way. Ordinary patterns on megabytes of text stay
// far below it; catastrophic backtracking reaches it within milliseconds.
constexpr uint32_t kMatchLimit = 2'000'000;
// The interpreter keeps its backtracking frames on the heap; bound them too.
constexpr uint32_t kHeapLimitKiB = 64 * 1024;
// JIT stack per thread: grows on demand up to this size.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 8 * 1024 * 1024;
// Match data kept per thread; a pattern with more groups gets its own per search.
constexpr uint32_t kThreadPairs = 16;

struct ThreadState {
    pcre2_match_data* data = nullptr;
    Budget* budget = nullptr;  // of the search running on this thread
    pcre2_jit_stack* stack = nullptr;
    bool stack_failed = false;
    bool interpreter_only = false;  // see InterpreterOnly

    ~ThreadState() {
        if (data) pcre2_match_data_free(data);
        if (stack) pcre2_jit_stack_free(stack);
    }
};

ThreadState& thread_state() {
    thread_local ThreadState state;
    return state;
}

pcre2_jit_stack* thread_jit_stack(void*) {
    ThreadState& s = thread_state();
    if (!s.stack && !s.stack_failed) {
        s.stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
        s.stack_failed = s.stack == nullptr;
    }
    // Without a stack of our own PCRE2 falls back to its small built-in one.
    return s.stack;
}

int count_step(pcre2_callout_block*, void*) {
    Budget* budget = thread_state().budget;
    if (!budget) return 0;
    if (budget->steps == 0) return PCRE2_ERROR_CALLOUT;  // aborts the whole search
    --budget->steps;
    return 0;
}

// Runs one search with the thread's budget in place.
int run_match(const pcre2_code* code, pcre2_match_context* context, std::string_view subject,
              uint32_t options, pcre2_match_data* data, Budget* budget) {
    ThreadState& s = thread_state();
    s.budget = budget;
    if (s.interpreter_only) options |= PCRE2_NO_JIT;
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options, data,
                         context);
    s.budget = nullptr;
    return rc;
}

std::string engine_message(int code) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (n < 0) return "error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

}  // namespace

struct Regex::Code {
    std::string pattern;
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    uint32_t captures = 0;
    bool jit = false;

    Code() = default;
    Code(const Code&) = delete;
    Code& operator=(const Code&) = delete;
    ~Code() {
        if (context) pcre2_match_context_free(context);
        if (code) pcre2_code_free(code);
    }
};

Result<Regex> Regex::compile(std::string_view pattern) {
    auto c = std::make_shared<Code>();
    c->pattern.assign(pattern);
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Only a line feed ends a line ('.' matches carriage returns), whatever
    // newline convention the library was built with.
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    if (!cc) return make_error("out of memory for the compile context");
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    c->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                            PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, cc);
    pcre2_compile_context_free(cc);
    if (!c->code) {
        return make_error("pattern does not compile at offset " + std::to_string(offset) + ": " +
                          engine_message(error));
    }
    pcre2_pattern_info(c->code, PCRE2_INFO_CAPTURECOUNT, &c->captures);
    // JIT is an optimisation only: where it is unavailable the interpreter gives
    // the same matches.
    c->jit = pcre2_jit_compile(c->code, PCRE2_JIT_COMPLETE) == 0;
    c->context = pcre2_match_context_create(nullptr);
    if (!c->context) return make_error("out of memory for the match context");
    pcre2_set_match_limit(c->context, kMatchLimit);
    pcre2_set_heap_limit(c->context, kHeapLimitKiB);
    pcre2_jit_stack_assign(c->context, thread_jit_stack, nullptr);
    pcre2_set_callout(c->context, count_step, nullptr);
    return Regex(std::move(c));
}

InterpreterOnly::InterpreterOnly() : previous_(thread_state().interpreter_only) {
    thread_state().interpreter_only = true;
}

InterpreterOnly::~InterpreterOnly() { thread_state().interpreter_only = previous_; }

size_t Regex::capture_count() const { return code_->captures; }
bool Regex::jit_compiled() const { return code_->jit; }
const std::string& Regex::pattern() const { return code_->pattern; }

Status Regex::find(std::string_view subject, Subject kind, Budget* budget) const {
    ThreadState& s = thread_state();
    if (!s.data) s.data = pcre2_match_data_create(kThreadPairs, nullptr);
    if (!s.data) return Status::Limit;
    uint32_t options = kind == Subject::ValidUtf8 ? PCRE2_NO_UTF_CHECK : 0;
    int rc = run_match(code_->code, code_->context, subject, options, s.data, budget);
    if (rc >= 0) return Status::Match;
    if (rc == PCRE2_ERROR_NOMATCH) return Status::NoMatch;
    return Status::Limit;
}

Status Regex::find(std::string_view subject, std::vector<Span>& groups, Subject kind, Budget* budget) const {
    ThreadState& s = thread_state();
    const uint32_t pairs = code_->captures + 1;
    pcre2_match_data* data = nullptr;
    bool own = false;
    if (pairs <= kThreadPairs) {
        if (!s.data) s.data = pcre2_match_data_create(kThreadPairs, nullptr);
        data = s.data;
    } else {
        data = pcre2_match_data_create(pairs, nullptr);
        own = true;
    }
    groups.assign(pairs, Span{});
    if (!data) return Status::Limit;
    uint32_t options = kind == Subject::ValidUtf8 ? PCRE2_NO_UTF_CHECK : 0;
    int rc = run_match(code_->code, code_->context, subject, options, data, budget);
    Status status = rc >= 0 ? Status::Match : rc == PCRE2_ERROR_NOMATCH ? Status::NoMatch : Status::Limit;
    if (status == Status::Match) {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
        for (uint32_t i = 0; i < pairs; ++i) {
            if (ov[2 * i] == PCRE2_UNSET) continue;
            groups[i] = Span{true, ov[2 * i], ov[2 * i + 1]};
        }
    }
    if (own) pcre2_match_data_free(data);
    return status;
}

namespace {

size_t char_length(std::string_view text, size_t i) {
    size_t n = 1;
    text::decode_at(text, i, n);
    return n;
}

}  // namespace

bool WordCursor::next(std::string_view& word) {
    while (pos_ < text_.size()) {
        size_t n = text::white_space_at(text_, pos_);
        if (n == 0) break;
        pos_ += n;
    }
    if (pos_ >= text_.size()) return false;
    const size_t start = pos_;
    while (pos_ < text_.size() && text::white_space_at(text_, pos_) == 0) {
        pos_ += static_cast<unsigned char>(text_[pos_]) >= 0x80 ? char_length(text_, pos_) : 1;
    }
    word = text_.substr(start, pos_ - start);
    return true;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    WordCursor cursor(text);
    std::string_view word;
    while (cursor.next(word)) words.push_back(word);
    return words;
}

}  // namespace vanto_ai::regex
