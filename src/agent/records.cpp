/*
 * Converts between the agent's records and JSON text. Incoming records are decoded through one set
 * of templated field tables. decode_record walks them over either a streaming JsonReader on an
 * answer's raw text, which keeps a depth limit and a byte budget, or a DomReader over a value
 * parsed already. Both readers give the same records and the same error texts. An answer's reader
 * must finish cleanly before a decoder's result is used. settings.json has its own strict
 * byte-level SettingsReader, and the encoders write settings, approval requests, status and
 * prepared records by hand in a fixed key order.
 */
#include "agent/records.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/json/reader.h"
#include "platform/text/utf8.h"

namespace vanto_ai::agent {

using nlohmann::json;

using text::append_utf8;

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t bad = 0;
            // utf8_sequence gives the length of the well-formed sequence at i. When there is none
            // it gives 0 and sets bad to the number of bytes to step over, so each ill-formed part
            // gets one replacement.
            const std::size_t n = text::utf8_sequence(text, i, bad);
            if (n == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for each ill-formed subpart
                i += bad;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

std::string json_string(std::string_view text) {
    std::string out;
    // The two extra bytes are for the quotes; escapes and replacements may still make the string
    // grow.
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}

// ---- Mode ------------------------------------------------------------------

std::string_view mode_name(Mode mode) {
    // The return after the switch covers a value that matches no enumerator.
    switch (mode) {
        case Mode::Chat: return "chat";
        case Mode::Auto: return "auto";
        case Mode::Manual: return "manual";
    }
    return "auto";
}

std::optional<Mode> parse_mode_name(std::string_view name) {
    if (name == "chat") return Mode::Chat;
    if (name == "auto") return Mode::Auto;
    if (name == "manual") return Mode::Manual;
    return std::nullopt;
}

int mode_rank(Mode mode) {
    switch (mode) {
        case Mode::Chat: return 2;
        case Mode::Manual: return 1;
        case Mode::Auto: return 0;
    }
    return 0;
}

// On a tie, a is kept. stricter_mode(Auto, Manual) is Manual and stricter_mode(Chat, Manual) is
// Chat, since chat ranks above manual, which ranks above auto.
Mode stricter_mode(Mode a, Mode b) { return mode_rank(b) > mode_rank(a) ? b : a; }

// ---- Decoders of control-service records ------------------------------------
//
// One set of rules, over two readers of the same walk: JsonReader over an
// answer's text (what the client uses) and DomReader over a JSON value that
// was parsed already. A record visits its members in the reader's order but
// reports as a parsed value would: a repeated key counts with its later value
// only, and of several failing members the one first in key order is the one
// reported (the order in which a parsed value holds its members).

namespace {

using json_text::JsonKind;
using json_text::JsonReader;

// The type name used in integer errors, as in "expected i64".
constexpr std::string_view kI64Name = "i64";
constexpr int kMaxAnswerDepth = 128;
// Error texts quote at most 64 bytes of a string. The streaming reader keeps 65 bytes, so
// found_string can tell a longer text from one of exactly 64.
constexpr std::size_t kFoundStringLimit = 64;

// Uses the shortest round-trip form from to_chars. ".0" is added when there is no point, no
// exponent and no 'n' (as in nan or inf), so 3.0 prints as "3.0" and not "3".
std::string format_double(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// "string \"...\"" for a string found; `s` holds at least its first 65 bytes.
std::string found_string(std::string_view s) {
    // A string of up to 64 bytes is quoted whole. Past that, the cut steps back over UTF-8
    // continuation bytes to land on a lead byte, so a two-byte character at bytes 63 and 64 is
    // left out whole. Reading s[64] is valid because s is longer than 64 bytes.
    if (s.size() <= kFoundStringLimit) return "string " + json_string(s);
    // A long text is cut on a character boundary so error lines stay short.
    std::size_t cut = kFoundStringLimit;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    std::string quoted = json_string(s.substr(0, cut));
    // The marker goes in just before the closing quote that json_string wrote.
    quoted.insert(quoted.size() - 1, "\xE2\x80\xA6");
    return "string " + quoted;
}

// The reader's description of a value found, as in "string \"abc\"".
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + format_double(v.get<double>()) + "`";
        case json::value_t::string: return found_string(v.get_ref<const std::string&>());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::binary: return "byte array";
        case json::value_t::discarded: return "nothing";
    }
    return "a value";
}

// The walk of JsonReader over a parsed value; nothing is charged.
class DomReader {
public:
    // The cursor is only a pointer into the value, so the value must outlive the reader.
    explicit DomReader(const json& value) : at_(&value) {}

    JsonKind peek() const {
        switch (at_->type()) {
            case json::value_t::null: return JsonKind::Null;
            case json::value_t::boolean: return JsonKind::Boolean;
            case json::value_t::number_integer: return JsonKind::Integer;
            case json::value_t::number_unsigned: return JsonKind::Unsigned;
            case json::value_t::number_float: return JsonKind::Float;
            case json::value_t::string: return JsonKind::String;
            case json::value_t::array: return JsonKind::Array;
            case json::value_t::object: return JsonKind::Object;
            default: return JsonKind::Invalid;  // a byte array: of no record's types
        }
    }
    const json& value() const { return *at_; }
    bool read_bool() const { return at_->get<bool>(); }
    std::int64_t read_integer() const { return at_->get<std::int64_t>(); }
    std::uint64_t read_unsigned() const { return at_->get<std::uint64_t>(); }
    double read_float() const { return at_->get<double>(); }
    void read_string(std::string& out) const { out = at_->get_ref<const std::string&>(); }
    // skip and charge do nothing. Moving on is done by members and elements, and a parsed value
    // has no budget, so charge always allows.
    void skip() const {}
    void read_value(json& out) const { out = *at_; }
    bool charge(std::size_t) const { return true; }

    template <class F>
    void members(F&& each) {
        const json* object = at_;
        // The cursor points at each member while the callback runs, so nested decoders see the
        // member as their value. The order is the parsed object's own, which for nlohmann::json's
        // default map is by key.
        for (auto it = object->begin(); it != object->end(); ++it) {
            at_ = &it.value();
            each(std::string_view(it.key()));
        }
        // Restored so that, once the walk ends, the caller's cursor is the object again.
        at_ = object;
    }
    template <class F>
    void elements(F&& each) {
        const json* array = at_;
        for (std::size_t i = 0; i < array->size(); ++i) {
            at_ = &(*array)[i];
            each(i);
        }
        at_ = array;
    }

private:
    const json* at_;
};

// Describes the value at the cursor and consumes it.
std::string found_and_skip(DomReader& in) { return describe(in.value()); }

// Every branch consumes the value: reads consume scalars, and skip consumes null, arrays and
// objects. The caller's walk then goes on at the next member.
std::string found_and_skip(JsonReader& in) {
    switch (in.peek()) {
        case JsonKind::Null: in.skip(); return "null";
        case JsonKind::Boolean: return in.read_bool() ? "boolean `true`" : "boolean `false`";
        case JsonKind::Integer: return "integer `" + std::to_string(in.read_integer()) + "`";
        case JsonKind::Unsigned: return "integer `" + std::to_string(in.read_unsigned()) + "`";
        case JsonKind::Float: return "floating point `" + format_double(in.read_float()) + "`";
        case JsonKind::String: {
            std::string head;
            // Only the first 65 bytes are kept, which is enough for found_string to tell that a
            // text was cut.
            in.read_string_head(head, kFoundStringLimit + 1);
            return found_string(head);
        }
        case JsonKind::Array: in.skip(); return "sequence";
        case JsonKind::Object: in.skip(); return "map";
        case JsonKind::Invalid: break;
    }
    return "nothing";  // the reader failed; its fault is what gets reported
}

std::string invalid_type(const std::string& found, std::string_view expectation) {
    return "invalid type: " + found + ", expected " + std::string(expectation);
}

// An error text, or nothing on success.
using FieldError = std::optional<std::string>;

template <class In>
FieldError read_string(In& in, std::string& out) {
    // On a wrong kind, found_and_skip still consumes the value so the walk stays in step. For
    // example, 42 gives "invalid type: integer `42`, expected a string".
    if (in.peek() != JsonKind::String) return invalid_type(found_and_skip(in), "a string");
    in.read_string(out);
    return std::nullopt;
}

template <class In>
FieldError read_i64(In& in, std::int64_t& out) {
    switch (in.peek()) {
        case JsonKind::Integer: out = in.read_integer(); return std::nullopt;
        case JsonKind::Unsigned: {
            const auto u = in.read_unsigned();
            // Unsigned values above the int64 maximum are an invalid value, not an invalid type.
            // 9223372036854775808 gives "invalid value: integer `9223372036854775808`, expected
            // i64".
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return "invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(kI64Name);
            }
            out = static_cast<std::int64_t>(u);
            return std::nullopt;
        }
        // Floats, strings and the other kinds are type errors; 1.5 gives "invalid type: floating
        // point `1.5`, expected i64".
        default: return invalid_type(found_and_skip(in), kI64Name);
    }
}

template <class In>
FieldError read_bool(In& in, bool& out) {
    if (in.peek() != JsonKind::Boolean) return invalid_type(found_and_skip(in), "a boolean");
    out = in.read_bool();
    return std::nullopt;
}

// One row per field holds its key, whether it may be absent, and a decoder. The decoder fills the
// record and must consume the value even when it fails.
template <class R, class In>
struct FieldSpec {
    const char* key;
    bool has_default;
    FieldError (*decode)(R&, In&);  // consumes the value at the cursor
};

// The shared steps of every control-service record: object form by key,
// array form by position, defaults only for absent fields, first failure ends.
// The whole value is consumed whatever it holds.
template <class R, class In, std::size_t N>
Result<R> decode_record(In& in, std::string_view struct_name, const FieldSpec<R, In> (&fields)[N]) {
    // Value-initialised, so a defaulted field that is absent keeps what R{} gives it.
    R record{};
    const JsonKind kind = in.peek();
    if (kind == JsonKind::Object) {
        // Flags and errors are kept per field, so a later occurrence of a key overwrites an
        // earlier one's error. Only the last value of each key is judged.
        bool present[N] = {};
        FieldError errors[N];
        in.members([&](std::string_view key) {
            for (std::size_t i = 0; i < N; ++i) {
                if (key == fields[i].key) {
                    present[i] = true;
                    errors[i] = fields[i].decode(record, in);  // a later occurrence replaces an earlier one
                    return;
                }
            }
            // Unknown keys are skipped, so extra members never fail a record.
            in.skip();
        });
        std::size_t failed = N;
        // The failing field chosen is the one whose key sorts first by strcmp, not the first one
        // seen. If "name" and "id" both fail, "id"'s error is returned.
        for (std::size_t i = 0; i < N; ++i) {
            if (errors[i] && (failed == N || std::strcmp(fields[i].key, fields[failed].key) < 0)) failed = i;
        }
        if (failed != N) return make_error(std::move(*errors[failed]));
        // Missing fields are checked only when no present field failed, and in table order. A Call
        // object missing both "id" and "mode" reports `id`.
        for (std::size_t i = 0; i < N; ++i) {
            if (!present[i] && !fields[i].has_default) {
                return make_error("missing field `" + std::string(fields[i].key) + "`");
            }
        }
        return record;
    }
    if (kind == JsonKind::Array) {
        std::size_t size = 0;
        FieldError failure;
        in.elements([&](std::size_t index) {
            size = index + 1;
            // Elements match fields by position. After a failure, the remaining elements and any
            // beyond N are skipped, so the whole array is still consumed.
            if (index < N && !failure) {
                failure = fields[index].decode(record, in);
            } else {
                in.skip();
            }
        });
        if (failure) return make_error(std::move(*failure));
        // Only the first missing required position is reported, using the count read so far. A
        // two-element Call array gives "invalid length 2, expected struct Call with 6 elements",
        // while a one-element VantoRef array passes because "title" has a default.
        for (std::size_t i = size; i < N; ++i) {
            if (!fields[i].has_default) {
                return make_error("invalid length " + std::to_string(i) + ", expected struct " +
                                  std::string(struct_name) + " with " + std::to_string(N) + " elements");
            }
        }
        // Too long is checked after too short; a VantoRef given three elements gives "invalid
        // length 3, expected fewer elements in array".
        if (size > N) {
            return make_error("invalid length " + std::to_string(size) + ", expected fewer elements in array");
        }
        return record;
    }
    // Any other kind is consumed and reported against the struct name; null given for a Hello
    // gives "invalid type: null, expected struct Hello".
    return make_error(invalid_type(found_and_skip(in), "struct " + std::string(struct_name)));
}

// The field tables are variable templates, so each reader type gets its own decoders. Row order
// sets the array positions and decides which missing field is reported.
template <class In>
const FieldSpec<VantoRef, In> kVantoRefFields[] = {
    {"id", false, [](VantoRef& r, In& in) { return read_i64(in, r.id); }},
    {"title", true, [](VantoRef& r, In& in) { return read_string(in, r.title); }},
};

template <class In>
const FieldSpec<HelloUser, In> kHelloUserFields[] = {
    {"id", false, [](HelloUser& r, In& in) { return read_i64(in, r.id); }},
    {"email", true, [](HelloUser& r, In& in) { return read_string(in, r.email); }},
};

template <class In>
const FieldSpec<Call, In> kCallFields[] = {
    {"id", false, [](Call& r, In& in) { return read_string(in, r.id); }},
    {"vanto", false,
     [](Call& r, In& in) -> FieldError {
         // A nested record is decoded by the same rules, and its error text becomes the Call's
         // error unchanged.
         auto ref = decode_record(in, "VantoRef", kVantoRefFields<In>);
         if (!ref) return std::move(ref.error());
         r.vanto = std::move(ref.value());
         return std::nullopt;
     }},
    {"name", false, [](Call& r, In& in) { return read_string(in, r.name); }},
    {"arguments", true,
     [](Call& r, In& in) -> FieldError {
         // Any JSON value is accepted as is, so this field never fails; with DomReader it is
         // copied from the parsed value.
         in.read_value(r.arguments);
         return std::nullopt;
     }},
    {"mode", false, [](Call& r, In& in) { return read_string(in, r.mode); }},
    {"status", false, [](Call& r, In& in) { return read_string(in, r.status); }},
};

template <class In>
const FieldSpec<Hello, In> kHelloFields[] = {
    {"session", false, [](Hello& r, In& in) { return read_i64(in, r.session); }},
    {"user", false,
     [](Hello& r, In& in) -> FieldError {
         auto user = decode_record(in, "HelloUser", kHelloUserFields<In>);
         if (!user) return std::move(user.error());
         r.user = std::move(user.value());
         return std::nullopt;
     }},
    {"enabled", true, [](Hello& r, In& in) { return read_bool(in, r.enabled); }},
};

template <class In>
const FieldSpec<Verdict, In> kVerdictFields[] = {
    {"decision", false, [](Verdict& r, In& in) { return read_string(in, r.decision); }},
    {"reason", true, [](Verdict& r, In& in) { return read_string(in, r.reason); }},
};

template <class In>
Result<std::vector<Call>> decode_call_list(In& in) {
    // A non-array is consumed and reported as "invalid type: …, expected a sequence".
    if (in.peek() != JsonKind::Array) return make_error(invalid_type(found_and_skip(in), "a sequence"));
    std::vector<Call> calls;
    // The first allocation stays bounded however long the answer claims to be.
    if constexpr (std::is_same_v<In, DomReader>) calls.reserve(std::min(in.value().size(), call_list_reserve_limit()));
    std::optional<std::string> failure;
    in.elements([&](std::size_t) {
        // Three records' room: what a doubling vector holds at worst while it grows.
        if (failure || !in.charge(3 * sizeof(Call))) {
            in.skip();
            return;
        }
        auto call = decode_record(in, "Call", kCallFields<In>);
        if (!call) {
            failure = std::move(call.error());
            calls = std::vector<Call>();  // no partial list, and no need to hold it while the rest is read
            return;
        }
        calls.push_back(std::move(call.value()));
    });
    if (failure) return make_error(std::move(*failure));
    return calls;
}

// The answer's "calls" member as a list; an answer that is no object, or has
// no such member, lists nothing.
template <class In>
Result<std::vector<Call>> decode_list_answer(In& in) {
    // A non-object answer, or one with no "calls" member, gives an empty list rather than an
    // error.
    if (in.peek() != JsonKind::Object) {
        in.skip();
        return std::vector<Call>();
    }
    std::optional<Result<std::vector<Call>>> calls;
    in.members([&](std::string_view key) {
        if (key != "calls") {
            in.skip();
            return;
        }
        calls.reset();  // a repeated key: the later list counts, and the earlier goes first
        calls.emplace(decode_call_list(in));
    });
    if (!calls) return std::vector<Call>();
    return std::move(*calls);
}

// Every answer read here uses a nesting limit of 128 and the caller's byte budget.
JsonReader answer_reader(std::string_view text, std::size_t budget) {
    return JsonReader(text, json_text::ReaderLimits{kMaxAnswerDepth, budget, false});
}

// The two limit faults get fixed texts, and any other fault uses the reader's own text.
std::string fault_text(const JsonReader& in) {
    switch (in.fault()) {
        case json_text::ReadFault::TooDeep: return "recursion limit exceeded";
        case json_text::ReadFault::OverBudget: return "the answer is too big to read";
        default: return in.fault_text();
    }
}

// Reads a whole answer with one decoder. The reader's faults come first: an
// answer that is not JSON, nests too deeply or takes too much room is
// unreadable whatever the decoder found before the fault.
template <class T, class Decode>
AnswerResult<T> read_answer_text(std::string_view text, std::size_t budget, Decode&& decode) {
    JsonReader in = answer_reader(text, budget);
    auto decoded = decode(in);
    // finish is checked before the decoded value is looked at. A syntax error after a valid record
    // still makes the whole answer Unreadable rather than Unexpected.
    if (!in.finish()) return make_error(AnswerError{AnswerError::Kind::Unreadable, fault_text(in)});
    // A decoder that returns T itself is passed through. A decoder that returns a Result has its
    // error wrapped as an Unexpected answer error.
    if constexpr (std::is_same_v<decltype(decoded), T>) {
        return decoded;
    } else {
        if (!decoded) return make_error(AnswerError{AnswerError::Kind::Unexpected, std::move(decoded.error())});
        return std::move(decoded).value();
    }
}

}  // namespace

Result<VantoRef> deserialize_vanto_ref(const json& value) {
    DomReader in(value);
    return decode_record(in, "VantoRef", kVantoRefFields<DomReader>);
}

Result<HelloUser> deserialize_hello_user(const json& value) {
    DomReader in(value);
    return decode_record(in, "HelloUser", kHelloUserFields<DomReader>);
}

Result<Call> deserialize_call(const json& value) {
    DomReader in(value);
    return decode_record(in, "Call", kCallFields<DomReader>);
}

Result<Hello> deserialize_hello(const json& value) {
    DomReader in(value);
    return decode_record(in, "Hello", kHelloFields<DomReader>);
}

Result<Verdict> deserialize_verdict(const json& value) {
    DomReader in(value);
    return decode_record(in, "Verdict", kVerdictFields<DomReader>);
}

// 1 MiB divided by the size of a Call; if a Call were 128 bytes, the cap would be 8192 records.
std::size_t call_list_reserve_limit() { return (std::size_t{1} << 20) / sizeof(Call); }

Result<std::vector<Call>> deserialize_call_list(const json& value) {
    DomReader in(value);
    return decode_call_list(in);
}

// Reads any JSON value under the same depth and budget limits, so only reader faults can fail it.
Result<json> parse_service_json(std::string_view text, std::size_t budget) {
    JsonReader in = answer_reader(text, budget);
    json value;
    in.read_value(value);
    if (!in.finish()) return make_error(fault_text(in));
    return value;
}

AnswerResult<Call> read_call_answer(std::string_view text, std::size_t budget) {
    return read_answer_text<Call>(text, budget,
                                  [](JsonReader& in) { return decode_record(in, "Call", kCallFields<JsonReader>); });
}

AnswerResult<Hello> read_hello_answer(std::string_view text, std::size_t budget) {
    return read_answer_text<Hello>(text, budget,
                                   [](JsonReader& in) { return decode_record(in, "Hello", kHelloFields<JsonReader>); });
}

AnswerResult<Verdict> read_verdict_answer(std::string_view text, std::size_t budget) {
    return read_answer_text<Verdict>(
        text, budget, [](JsonReader& in) { return decode_record(in, "Verdict", kVerdictFields<JsonReader>); });
}

AnswerResult<std::vector<Call>> read_call_list_answer(std::string_view text, std::size_t budget) {
    return read_answer_text<std::vector<Call>>(text, budget, [](JsonReader& in) { return decode_list_answer(in); });
}

AnswerResult<std::optional<std::string>> read_string_member(std::string_view text, std::string_view key) {
    // Uses kAnswerBudget. A non-object answer, a missing key or a non-string value gives none.
    return read_answer_text<std::optional<std::string>>(text, kAnswerBudget, [key](JsonReader& in) {
        std::optional<std::string> found;
        if (in.peek() != JsonKind::Object) {
            in.skip();
            return found;
        }
        in.members([&](std::string_view member) {
            if (member != key) {
                in.skip();
                return;
            }
            found.reset();  // a repeated key: the later value counts
            // A later non-string occurrence clears an earlier string, so {"k":"a","k":1} gives
            // none for "k".
            if (in.peek() != JsonKind::String) {
                in.skip();
                return;
            }
            found.emplace();
            in.read_string(*found);
        });
        return found;
    });
}

// Skips the whole value, so only the reader's faults (syntax, depth or budget) can make the answer
// fail.
AnswerResult<Unit> check_answer_json(std::string_view text) {
    return read_answer_text<Unit>(text, kAnswerBudget, [](JsonReader& in) {
        in.skip();
        return Unit{};
    });
}

// ---- settings.json ----------------------------------------------------------

namespace {

constexpr int kMaxSettingsDepth = 128;

// A strict reader over the bytes of settings.json. Every method leaves an
// error text in error_ and returns false on failure.
class SettingsReader {
public:
    // Holds a view, so the bytes must outlive the reader; pos_ only moves forward.
    explicit SettingsReader(std::string_view text) : s_(text) {}

    const std::string& error() const { return error_; }

    bool read_settings(Settings& out);
    bool read_mode_document(Mode& out);

private:
    bool fail(std::string text) {
        // Only the first failure is kept, with the offset where it happened, as in "expected ':'
        // at byte 12". Later calls only return false.
        if (error_.empty()) error_ = std::move(text) + " at byte " + std::to_string(pos_);
        return false;
    }
    bool at_end() const { return pos_ >= s_.size(); }
    // At the end this gives '\0', which no grammar branch accepts, so a truncated text fails the
    // same checks a bad byte would.
    char peek() const { return at_end() ? '\0' : s_[pos_]; }
    // Only JSON's four whitespace bytes are skipped.
    void skip_ws() {
        while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
    }
    bool expect(char c) {
        if (peek() != c) return fail(std::string("expected '") + c + "'");
        ++pos_;
        return true;
    }
    bool expect_end() {
        skip_ws();
        if (!at_end()) return fail("trailing characters");
        return true;
    }

    bool read_string(std::string& out);
    bool read_hex4(std::uint32_t& out);
    bool skip_value(int depth);
    bool skip_number();
    bool skip_literal(std::string_view word);
    bool read_mode(Mode& out);
    bool read_folders(std::map<std::int64_t, std::string>& out);
    bool read_folder_key(std::int64_t& out);
    std::string describe_next();

    std::string_view s_;
    std::size_t pos_ = 0;
    std::string error_;
};

// Names the next value's kind from its first byte alone, for error texts; any byte not listed is
// called a number.
std::string SettingsReader::describe_next() {
    switch (peek()) {
        case '{': return "map";
        case '[': return "sequence";
        case '"': return "string";
        case 'n': return "null";
        case 't':
        case 'f': return "boolean";
        case '\0': return "end of file";
        default: return "number";
    }
}

bool SettingsReader::read_hex4(std::uint32_t& out) {
    // Needs four bytes, and each hex digit shifts in four bits, so "00e9" gives 0xE9.
    if (pos_ + 4 > s_.size()) return fail("truncated escape");
    out = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = s_[pos_++];
        out <<= 4;
        if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
        else return fail("invalid escape");
    }
    return true;
}

// At the opening quote. The bytes were checked as UTF-8 before reading.
bool SettingsReader::read_string(std::string& out) {
    // Bytes other than the quote, the backslash and control bytes are copied raw, which relies on
    // the UTF-8 check made before reading.
    if (!expect('"')) return false;
    out.clear();
    while (true) {
        if (at_end()) return fail("unterminated string");
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c < 0x20) return fail("control character in string");
        if (c != '\\') {
            out += static_cast<char>(c);
            ++pos_;
            continue;
        }
        ++pos_;
        if (at_end()) return fail("unterminated string");
        const char e = s_[pos_++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!read_hex4(cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
                        return fail("lone leading surrogate");
                    }
                    pos_ += 2;
                    std::uint32_t low = 0;
                    if (!read_hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: return fail("invalid escape");
        }
    }
}

bool SettingsReader::skip_literal(std::string_view word) {
    // substr stops at the end of the text, so a truncated "tru" fails the comparison.
    if (s_.substr(pos_, word.size()) != word) return fail("expected value");
    pos_ += word.size();
    return true;
}

// Follows the JSON number grammar: an optional minus, then a lone 0 or a run of digits, then an
// optional fraction and exponent that each need a digit. "01" stops after the 0, leaving the 1 for
// the caller's next check to refuse.
bool SettingsReader::skip_number() {
    auto digit = [this] { return !at_end() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
        ++pos_;
    } else if (digit()) {
        while (digit()) ++pos_;
    } else {
        return fail("invalid number");
    }
    if (peek() == '.') {
        ++pos_;
        if (!digit()) return fail("invalid number");
        while (digit()) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++pos_;
        if (peek() == '+' || peek() == '-') ++pos_;
        if (!digit()) return fail("invalid number");
        while (digit()) ++pos_;
    }
    return true;
}

bool SettingsReader::skip_value(int depth) {
    // Depth starts at 1 for a top-level member's value and grows by one per container, so nesting
    // past 128 fails.
    if (depth > kMaxSettingsDepth) return fail("recursion limit exceeded");
    switch (peek()) {
        case '"': {
            std::string ignored;
            return read_string(ignored);
        }
        case 't': return skip_literal("true");
        case 'f': return skip_literal("false");
        case 'n': return skip_literal("null");
        case '[': {
            ++pos_;
            skip_ws();
            // Empty containers are accepted. A trailing comma is refused, because the next pass of
            // the loop asks for a value.
            if (peek() == ']') {
                ++pos_;
                return true;
            }
            while (true) {
                skip_ws();
                if (!skip_value(depth + 1)) return false;
                skip_ws();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                return expect(']');
            }
        }
        case '{': {
            ++pos_;
            skip_ws();
            if (peek() == '}') {
                ++pos_;
                return true;
            }
            while (true) {
                skip_ws();
                std::string ignored;
                if (!read_string(ignored)) return false;
                skip_ws();
                if (!expect(':')) return false;
                skip_ws();
                if (!skip_value(depth + 1)) return false;
                skip_ws();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                return expect('}');
            }
        }
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return skip_number();
            return fail("expected value");
    }
}

// Accepts a bare name such as "manual" or a one-member object such as {"manual": null}; in either
// form the name must be known.
bool SettingsReader::read_mode(Mode& out) {
    if (peek() == '"') {
        std::string name;
        if (!read_string(name)) return false;
        auto mode = parse_mode_name(name);
        if (!mode) return fail("unknown variant " + json_string(name) + ", expected one of `chat`, `auto`, `manual`");
        out = *mode;
        return true;
    }
    if (peek() == '{') {
        ++pos_;
        skip_ws();
        std::string name;
        if (peek() != '"') return fail("expected a mode name");
        if (!read_string(name)) return false;
        auto mode = parse_mode_name(name);
        if (!mode) return fail("unknown variant " + json_string(name) + ", expected one of `chat`, `auto`, `manual`");
        skip_ws();
        if (!expect(':')) return false;
        skip_ws();
        // The value must be the literal null. Otherwise describe_next names what was found, so
        // {"auto": 1} gives "invalid type: number, expected unit".
        if (s_.substr(pos_, 4) != "null") return fail("invalid type: " + describe_next() + ", expected unit");
        pos_ += 4;
        skip_ws();
        if (!expect('}')) return false;
        out = *mode;
        return true;
    }
    return fail("invalid type: " + describe_next() + ", expected enum Mode");
}

// At the opening quote of a folder key: an optional '-', then digits with no
// leading zero before further digits, the closing quote right behind them.
bool SettingsReader::read_folder_key(std::int64_t& out) {
    // from_chars is given the text with its sign, so "-0" is read as 0. "9223372036854775808"
    // gives "vanto id out of range".
    if (!expect('"')) return false;
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    const std::size_t digits = pos_;
    while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    const std::size_t count = pos_ - digits;
    if (count == 0) return fail("expected a vanto id");
    // "0" is accepted, but "007" is refused.
    if (count > 1 && s_[digits] == '0') return fail("invalid number");
    if (peek() != '"') return fail("expected a vanto id");
    std::int64_t value = 0;
    const auto res = std::from_chars(s_.data() + start, s_.data() + pos_, value);
    if (res.ec != std::errc{} || res.ptr != s_.data() + pos_) return fail("vanto id out of range");
    ++pos_;  // closing quote
    out = value;
    return true;
}

bool SettingsReader::read_folders(std::map<std::int64_t, std::string>& out) {
    // out is cleared first, so only the entries of this map are kept.
    if (peek() != '{') return fail("invalid type: " + describe_next() + ", expected a map");
    ++pos_;
    out.clear();
    skip_ws();
    if (peek() == '}') {
        ++pos_;
        return true;
    }
    while (true) {
        skip_ws();
        std::int64_t id = 0;
        if (!read_folder_key(id)) return false;
        skip_ws();
        if (!expect(':')) return false;
        skip_ws();
        if (peek() != '"') return fail("invalid type: " + describe_next() + ", expected a string");
        std::string path;
        if (!read_string(path)) return false;
        out[id] = std::move(path);  // a repeated id keeps the later path
        skip_ws();
        if (peek() == ',') {
            ++pos_;
            continue;
        }
        return expect('}');
    }
}

bool SettingsReader::read_settings(Settings& out) {
    // The UTF-8 check covers the whole file up front, and read_string relies on it when it copies
    // bytes raw.
    if (!is_valid_utf8(s_)) return fail("invalid UTF-8");
    Settings result;
    skip_ws();
    if (peek() == '{') {
        ++pos_;
        // A repeated default_mode or folders fails the file, unlike a repeated key in the record
        // decoders. Any other key is skipped whatever it holds.
        bool seen_mode = false, seen_folders = false;
        skip_ws();
        if (peek() == '}') {
            ++pos_;
        } else {
            while (true) {
                skip_ws();
                std::string key;
                if (peek() != '"') return fail("expected a key");
                if (!read_string(key)) return false;
                skip_ws();
                if (!expect(':')) return false;
                skip_ws();
                if (key == "default_mode") {
                    if (seen_mode) {
                        // Set directly, so this error carries no byte offset.
                        error_ = "duplicate field `default_mode`";
                        return false;
                    }
                    seen_mode = true;
                    if (!read_mode(result.default_mode)) return false;
                } else if (key == "folders") {
                    if (seen_folders) {
                        error_ = "duplicate field `folders`";
                        return false;
                    }
                    seen_folders = true;
                    if (!read_folders(result.folders)) return false;
                } else if (!skip_value(1)) {
                    return false;
                }
                skip_ws();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                if (!expect('}')) return false;
                break;
            }
        }
    } else if (peek() == '[') {
        // The array form is positional: [mode] or [mode, folders]. An empty array keeps every
        // default, and a third element is refused.
        ++pos_;
        skip_ws();
        if (peek() == ']') {
            ++pos_;
        } else {
            if (!read_mode(result.default_mode)) return false;
            skip_ws();
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                if (!read_folders(result.folders)) return false;
                skip_ws();
                if (peek() == ',') return fail("invalid length 3, expected fewer elements in array");
            }
            if (!expect(']')) return false;
        }
    } else {
        return fail("invalid type: " + describe_next() + ", expected struct Settings");
    }
    if (!expect_end()) return false;
    // Assigned only after the trailing check, so any failure leaves the caller's Settings as it
    // was.
    out = std::move(result);
    return true;
}

bool SettingsReader::read_mode_document(Mode& out) {
    if (!is_valid_utf8(s_)) return fail("invalid UTF-8");
    skip_ws();
    Mode mode = Mode::Auto;
    if (!read_mode(mode)) return false;
    // Whitespace around the mode is allowed, and anything after it fails with "trailing
    // characters".
    if (!expect_end()) return false;
    out = mode;
    return true;
}

}  // namespace

// The error text carries fail's byte offset, except for the duplicate-field errors.
Result<Settings> deserialize_settings(std::string_view bytes) {
    SettingsReader reader(bytes);
    Settings settings;
    if (!reader.read_settings(settings)) return make_error(reader.error());
    return settings;
}

Result<Mode> deserialize_mode(std::string_view bytes) {
    SettingsReader reader(bytes);
    Mode mode = Mode::Auto;
    if (!reader.read_mode_document(mode)) return make_error(reader.error());
    return mode;
}

std::string serialize_settings(const Settings& settings) {
    // Always writes both keys, indented by two spaces, with folder ids as quoted decimal keys in a
    // form read_folder_key accepts. No line break follows the closing brace.
    std::string out = "{\n  \"default_mode\": ";
    append_json_string(out, mode_name(settings.default_mode));
    out += ",\n  \"folders\": ";
    if (settings.folders.empty()) {
        out += "{}";
    } else {
        out += "{\n";
        bool first = true;
        for (const auto& [id, path] : settings.folders) {  // std::map: ascending numeric id
            if (!first) out += ",\n";
            first = false;
            out += "    \"";
            out += std::to_string(id);
            out += "\": ";
            append_json_string(out, path);
        }
        out += "\n  }";
    }
    out += "\n}";
    return out;
}

// ---- Encoders ---------------------------------------------------------------

std::string serialize_approval_request(const ApprovalRequest& r) {
    // Keys are written in a fixed order. vanto is a bare integer, and each fact is a two-element
    // array of its first and second texts.
    std::string out = "{\"id\":";
    append_json_string(out, r.id);
    out += ",\"vanto\":";
    out += std::to_string(r.vanto);
    out += ",\"vanto_title\":";
    append_json_string(out, r.vanto_title);
    out += ",\"kind\":";
    append_json_string(out, r.kind);
    out += ",\"heading\":";
    append_json_string(out, r.heading);
    out += ",\"detail\":";
    append_json_string(out, r.detail);
    out += ",\"facts\":[";
    for (std::size_t i = 0; i < r.facts.size(); ++i) {
        if (i) out += ',';
        out += '[';
        append_json_string(out, r.facts[i].first);
        out += ',';
        append_json_string(out, r.facts[i].second);
        out += ']';
    }
    out += "],\"warnings\":[";
    for (std::size_t i = 0; i < r.warnings.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, r.warnings[i]);
    }
    out += "]}";
    return out;
}

std::string serialize_current_approval(const std::optional<ApprovalRequest>& request) {
    // No request is written as the JSON literal null.
    return request ? serialize_approval_request(*request) : std::string("null");
}

std::string serialize_agent_status(const AgentStatus& s) {
    std::string out = "{\"mode\":";
    append_json_string(out, s.mode);
    out += ",\"default_mode\":";
    append_json_string(out, s.default_mode);
    out += s.linked ? ",\"linked\":true" : ",\"linked\":false";
    out += ",\"platform\":";
    append_json_string(out, s.platform);
    out += s.busy ? ",\"busy\":true}" : ",\"busy\":false}";
    return out;
}

std::string serialize_prepared(const Prepared& p) {
    std::string out = "{\"mode\":";
    append_json_string(out, p.mode);
    out += ",\"session\":";
    // A missing session is written as null.
    out += p.session ? std::to_string(*p.session) : std::string("null");
    out += ",\"platform\":";
    append_json_string(out, p.platform);
    out += '}';
    return out;
}

}  // namespace vanto_ai::agent
