// Hostile control-service answers: each is read as the client reads it (from
// the text straight into the record) and, for comparison, parsed into a JSON
// value and decoded from that. Both roads must give the same record or the
// same text, and neither may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/records.h"

namespace {

using namespace vanto_ai::agent;
using vanto_ai::Result;
using nlohmann::json;

bool same(const Call& a, const Call& b) {
    return a.id == b.id && a.vanto.id == b.vanto.id && a.vanto.title == b.vanto.title && a.name == b.name &&
           a.arguments == b.arguments && a.mode == b.mode && a.status == b.status;
}
bool same(const std::vector<Call>& a, const std::vector<Call>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) return false;
    return true;
}
bool same(const Hello& a, const Hello& b) {
    return a.session == b.session && a.user.id == b.user.id && a.user.email == b.user.email && a.enabled == b.enabled;
}
bool same(const Verdict& a, const Verdict& b) { return a.decision == b.decision && a.reason == b.reason; }

// The text's reading against the parsed value's decoding.
template <class T>
void agree(const AnswerResult<T>& read, const Result<json>& parsed, const Result<T>& decoded) {
    if (!parsed.ok()) {
        if (read.ok() || read.error() != AnswerError{AnswerError::Kind::Unreadable, parsed.error()}) std::abort();
        return;
    }
    if (read.ok() != decoded.ok()) std::abort();
    if (read.ok() && !same(read.value(), decoded.value())) std::abort();
    if (!read.ok() && read.error() != AnswerError{AnswerError::Kind::Unexpected, decoded.error()}) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_service_json(text);
    const json value = parsed.ok() ? parsed.value() : json();
    agree(read_call_answer(text), parsed, deserialize_call(value));
    agree(read_hello_answer(text), parsed, deserialize_hello(value));
    agree(read_verdict_answer(text), parsed, deserialize_verdict(value));
    (void)deserialize_vanto_ref(value);
    (void)deserialize_hello_user(value);

    Result<std::vector<Call>> listed = std::vector<Call>();
    if (value.is_object() && value.contains("calls")) listed = deserialize_call_list(value.at("calls"));
    agree(read_call_list_answer(text), parsed, listed);

    auto member = read_string_member(text, "error");
    if (member.ok() != parsed.ok()) std::abort();
    if (member.ok()) {
        const bool is_string = value.is_object() && value.contains("error") && value.at("error").is_string();
        if (member.value().has_value() != is_string) std::abort();
        if (is_string && *member.value() != value.at("error").get<std::string>()) std::abort();
    }
    if (check_answer_json(text).ok() != parsed.ok()) std::abort();
    return 0;
}
