// The device agent's records and their JSON forms: what it reads from the
// control service (Call, VantoRef, Hello, HelloUser, Verdict), what it writes
// for pages (ApprovalRequest, AgentStatus, Prepared) and the settings file.
//
// The client reads each answer's text straight into the records it needs
// (read_call_answer and the others): members no record names are checked and
// passed over, never built, so an answer costs memory in proportion to what
// the records keep, and that is bounded by kAnswerBudget. The decoders of a
// parsed JSON value (deserialize_call and the others) apply the same rules to
// the same effect. Consequences of those rules, chosen knowingly:
//  - a key written twice in an answer counts once, with the later value, as in
//    a parsed value;
//  - when two members of a record are both bad, the one reported is the first
//    in key order, the order in which a parsed value holds them;
//  - an integer literal beyond the unsigned 64-bit range is read as a floating
//    point number and fails with the invalid-type text (one inside the
//    unsigned range but above the signed one fails with the invalid-value text).
// settings.json is read from its bytes by a strict reader of our own, because
// its rules (duplicate members, key syntax, trailing text) need the text.
//
// All functions here are pure and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "platform/text/utf8.h"

namespace vanto_ai::agent {

// ---- Records read from the control service -------------------------------

struct VantoRef {
    std::int64_t id = 0;
    std::string title;  // empty when absent
};

struct Call {
    std::string id;
    VantoRef vanto;
    std::string name;
    nlohmann::json arguments;  // any JSON value; null when absent
    std::string mode;
    std::string status;
};

struct HelloUser {
    std::int64_t id = 0;
    std::string email;  // empty when absent
};

struct Hello {
    std::int64_t session = 0;
    HelloUser user;
    bool enabled = false;  // false when absent
};

struct Verdict {
    std::string decision;
    std::string reason;  // empty when absent
};

// ---- Mode -----------------------------------------------------------------

enum class Mode { Chat, Auto, Manual };

// "chat", "auto" or "manual".
std::string_view mode_name(Mode mode);
// Exact, case-sensitive, untrimmed match of a mode name.
std::optional<Mode> parse_mode_name(std::string_view name);
// Strictness rank: chat 2, manual 1, auto 0.
int mode_rank(Mode mode);
// The stricter of two modes.
Mode stricter_mode(Mode a, Mode b);

// ---- Settings (settings.json) --------------------------------------------

struct Settings {
    Mode default_mode = Mode::Auto;
    std::map<std::int64_t, std::string> folders;  // ascending numeric vanto id
};

// ---- Records written for pages --------------------------------------------

struct ApprovalRequest {
    std::string id;
    std::int64_t vanto = 0;
    std::string vanto_title;
    std::string kind;  // "command" or "browser"
    std::string heading;
    std::string detail;
    std::vector<std::pair<std::string, std::string>> facts;  // [term, value]
    std::vector<std::string> warnings;
};

struct AgentStatus {
    std::string mode;
    std::string default_mode;
    bool linked = false;
    std::string platform;
    bool busy = false;
};

struct Prepared {
    std::string mode;
    std::optional<std::int64_t> session;  // null when absent
    std::string platform;
};

// ---- Decoders of control-service records ----------------------------------
// Each gives the record or the decode text ("missing field `id`", ...); a
// failed decode gives no partial value.

Result<Call> deserialize_call(const nlohmann::json& value);
// The value of the answer's "calls" key; the caller treats a missing key as [].
Result<std::vector<Call>> deserialize_call_list(const nlohmann::json& value);
Result<VantoRef> deserialize_vanto_ref(const nlohmann::json& value);
Result<Hello> deserialize_hello(const nlohmann::json& value);
Result<HelloUser> deserialize_hello_user(const nlohmann::json& value);
Result<Verdict> deserialize_verdict(const nlohmann::json& value);

// The most room that reading one answer may take, by an estimate that errs
// high: the records it keeps and the JSON values inside them (a call's
// arguments). Beside the answer itself (at most 64 MiB) it keeps one answer's
// peak under 512 MiB; a 63 MiB listing of ordinary calls takes three quarters.
inline constexpr std::size_t kAnswerBudget = std::size_t{384} << 20;

// Why an answer's text gave no record.
struct AnswerError {
    enum class Kind {
        Unreadable,  // not JSON, nested more than 128 levels, or over kAnswerBudget: the reader's text
        Unexpected,  // JSON that does not decode as the record: the decoder's text
    };
    Kind kind = Kind::Unreadable;
    std::string text;
    bool operator==(const AnswerError&) const = default;
};
template <class T>
using AnswerResult = Result<T, AnswerError>;

// Reading a whole answer's text (strict JSON, valid UTF-8, nesting at most 128
// levels deep) as a record. The program always reads with kAnswerBudget;
// tests may give a smaller one.
AnswerResult<Call> read_call_answer(std::string_view text, std::size_t budget = kAnswerBudget);
AnswerResult<Hello> read_hello_answer(std::string_view text, std::size_t budget = kAnswerBudget);
AnswerResult<Verdict> read_verdict_answer(std::string_view text, std::size_t budget = kAnswerBudget);
// The "calls" member of an object answer as a call list; an answer that is no
// object, or has no "calls", gives an empty list.
AnswerResult<std::vector<Call>> read_call_list_answer(std::string_view text, std::size_t budget = kAnswerBudget);
// The answer's member `key` when the answer is an object and that member is a
// string; none otherwise. What it keeps is that one string.
AnswerResult<std::optional<std::string>> read_string_member(std::string_view text, std::string_view key);
// Only whether the text is JSON (an answer whose value is not used); keeps nothing.
AnswerResult<Unit> check_answer_json(std::string_view text);

// Parses the text of a whole service answer into a JSON value: strict JSON,
// valid UTF-8, nesting at most 128 levels deep, the tree within the budget,
// a repeated key keeping its later value. The error text is the reader's.
Result<nlohmann::json> parse_service_json(std::string_view text, std::size_t budget = kAnswerBudget);

// The most calls the call list reserves room for before reading (about 1 MiB).
std::size_t call_list_reserve_limit();

// ---- settings.json ---------------------------------------------------------

// Decodes the bytes of settings.json. Any failure rejects the whole file; the
// caller then uses the defaults. The error text is for tests only.
Result<Settings> deserialize_settings(std::string_view bytes);
// Decodes one JSON text (with surrounding white space) as a Mode, by the
// settings file's rules.
Result<Mode> deserialize_mode(std::string_view bytes);
// The pretty form of settings.json: two-space indent, folders ascending,
// no line break at the end.
std::string serialize_settings(const Settings& settings);

// ---- Encoders (compact JSON) ----------------------------------------------

std::string serialize_approval_request(const ApprovalRequest& request);
// "null" when no request waits.
std::string serialize_current_approval(const std::optional<ApprovalRequest>& request);
std::string serialize_agent_status(const AgentStatus& status);
std::string serialize_prepared(const Prepared& prepared);

// A JSON string literal of the text with the minimal escaping (quote,
// backslash, control characters; lower-case \u00xx); non-ASCII written as
// itself, any part that is not valid UTF-8 written as U+FFFD. Appends to out.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

// Whether the bytes are valid UTF-8 (no overlong forms, surrogates or values
// beyond U+10FFFF).
using text::is_valid_utf8;

}  // namespace vanto_ai::agent
