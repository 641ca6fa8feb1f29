// Decoders of control-service records and the page-record encoders.
#include "agent/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vanto_ai::agent {
namespace {

using nlohmann::json;

// Parses with the service parser and records a test failure if the text doesn't parse; it then
// returns a null value, so the decoder under test fails instead of the test crashing.
json parse(const std::string& text) {
    auto v = parse_service_json(text);
    EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error());
    return v.ok() ? v.value() : json();
}

// The same id that call_object writes, kept apart so decoded ids can be compared to it.
const char* kCallId = "0f0f0f0f-0000-1111-2222-333333333333";

// Builds an object-form call with id, vanto and name, then puts the caller's members before the
// closing brace. The argument must therefore be non-empty members with no leading comma. A member
// repeated here, like a second id, replaces the first, since the later value of a key counts.
std::string call_object(const std::string& extra_or_replacement) {
    return R"({"id":"0f0f0f0f-0000-1111-2222-333333333333","vanto":{"id":7,"title":"Site"},"name":"run_command",)" +
           extra_or_replacement + "}";
}

TEST(CallDecode, ObjectFormWithDefaultsAndUnknownKeys) {
    // No arguments member gives a null value, and the unknown extra member, however nested, is
    // passed over.
    auto call = deserialize_call(parse(call_object(R"("mode":"auto","status":"pending","extra":[1,{"x":null}])")));
    ASSERT_TRUE(call.ok()) << call.error();
    EXPECT_EQ(call->id, kCallId);
    EXPECT_EQ(call->vanto.id, 7);
    EXPECT_EQ(call->vanto.title, "Site");
    EXPECT_EQ(call->name, "run_command");
    EXPECT_TRUE(call->arguments.is_null());
    EXPECT_EQ(call->mode, "auto");
    EXPECT_EQ(call->status, "pending");

    auto with_args = deserialize_call(parse(call_object(R"("arguments":{"command":"ls"},"mode":"x","status":"y")")));
    ASSERT_TRUE(with_args.ok());
    EXPECT_EQ(with_args->arguments.dump(), R"({"command":"ls"})");
    auto null_args = deserialize_call(parse(call_object(R"("arguments":null,"mode":"x","status":"y")")));
    ASSERT_TRUE(null_args.ok()) << "null is a value like any other for arguments";
}

// One refused decoding: a label for the output, the JSON text and the exact error expected.
struct DecodeCase {
    const char* what;
    std::string json_text;
    std::string error;
};

// gtest calls PrintTo to show a parameter, so a failure names the case by its label instead of
// dumping its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.what; }

class CallDecodeErrors : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(CallDecodeErrors, GivesTheText) {
    const auto& c = GetParam();
    auto call = deserialize_call(parse(c.json_text));
    ASSERT_FALSE(call.ok()) << c.what;
    EXPECT_EQ(call.error(), c.error) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CallDecodeErrors,
    ::testing::Values(
        DecodeCase{"no mode", call_object(R"("status":"pending")"), "missing field `mode`"},
        DecodeCase{"no vanto nor status fails on vanto",
                   R"({"id":"a","name":"n","mode":"auto"})", "missing field `vanto`"},
        DecodeCase{"not a record", "5", "invalid type: integer `5`, expected struct Call"},
        DecodeCase{"string is not a record", R"("call")", "invalid type: string \"call\", expected struct Call"},
        DecodeCase{"null record", "null", "invalid type: null, expected struct Call"},
        DecodeCase{"id of wrong type", call_object(R"("mode":"a","status":"p","id":5)"),
                   "invalid type: integer `5`, expected a string"},
        DecodeCase{"null mode", call_object(R"("mode":null,"status":"p")"), "invalid type: null, expected a string"},
        DecodeCase{"vanto id as digits", R"({"id":"a","vanto":{"id":"7"},"name":"n","mode":"m","status":"s"})",
                   "invalid type: string \"7\", expected i64"},
        DecodeCase{"vanto id with a fraction", R"({"id":"a","vanto":{"id":7.0},"name":"n","mode":"m","status":"s"})",
                   "invalid type: floating point `7.0`, expected i64"},
        DecodeCase{"vanto id with an exponent", R"({"id":"a","vanto":{"id":7e0},"name":"n","mode":"m","status":"s"})",
                   "invalid type: floating point `7.0`, expected i64"},
        DecodeCase{"vanto id above i64", R"({"id":"a","vanto":{"id":9223372036854775808},"name":"n","mode":"m","status":"s"})",
                   "invalid value: integer `9223372036854775808`, expected i64"},
        DecodeCase{"vanto title null", R"({"id":"a","vanto":{"id":1,"title":null},"name":"n","mode":"m","status":"s"})",
                   "invalid type: null, expected a string"},
        DecodeCase{"vanto without id", R"({"id":"a","vanto":{"title":"t"},"name":"n","mode":"m","status":"s"})",
                   "missing field `id`"},
        DecodeCase{"vanto not a record", R"({"id":"a","vanto":true,"name":"n","mode":"m","status":"s"})",
                   "invalid type: boolean `true`, expected struct VantoRef"},
        DecodeCase{"five elements", R"(["a",[1],"n",null,"m"])", "invalid length 5, expected struct Call with 6 elements"},
        DecodeCase{"seven elements", R"(["a",[1],"n",null,"m","s",0])", "invalid length 7, expected fewer elements in array"},
        DecodeCase{"empty array", "[]", "invalid length 0, expected struct Call with 6 elements"},
        DecodeCase{"vanto array empty", R"(["a",[],"n",null,"m","s"])",
                   "invalid length 0, expected struct VantoRef with 2 elements"},
        DecodeCase{"vanto array too long", R"(["a",[1,"t",3],"n",null,"m","s"])",
                   "invalid length 3, expected fewer elements in array"}));

TEST(CallDecode, ArrayFormAndNestedArray) {
    // The array form gives fields by position: id, vanto, name, arguments, mode, status; a
    // one-element vanto array leaves the title empty.
    auto call = deserialize_call(parse(R"(["id-1",[-4],"browser_open",{"url":"x"},"manual","pending"])"));
    ASSERT_TRUE(call.ok()) << call.error();
    EXPECT_EQ(call->vanto.id, -4);
    EXPECT_EQ(call->vanto.title, "");
    EXPECT_EQ(call->arguments["url"], "x");
    EXPECT_EQ(call->status, "pending");
}

// Both ends of i64 decode, in object and array form; one below the minimum and a number past even
// u64 are refused.
TEST(CallDecode, IntegerRangeEnds) {
    auto lo = deserialize_vanto_ref(parse(R"({"id":-9223372036854775808})"));
    ASSERT_TRUE(lo.ok());
    EXPECT_EQ(lo->id, INT64_MIN);
    auto hi = deserialize_vanto_ref(parse(R"([9223372036854775807,"t"])"));
    ASSERT_TRUE(hi.ok());
    EXPECT_EQ(hi->id, INT64_MAX);
    EXPECT_FALSE(deserialize_vanto_ref(parse(R"({"id":-9223372036854775809})")).ok());
    EXPECT_FALSE(deserialize_vanto_ref(parse(R"({"id":184467440737095516160})")).ok());
}

// A list decodes all its calls in order or none: one call missing status fails the whole list with
// that call's error. An object is a map, not a sequence, and an empty array gives an empty list.
TEST(CallList, DecodesInOrderAndFailsWhole) {
    const std::string good = R"({"id":"a","vanto":{"id":1},"name":"n","mode":"m","status":"s"})";
    auto list = deserialize_call_list(parse("[" + good + "," + good + "]"));
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->size(), 2u);

    auto bad = deserialize_call_list(parse("[" + good + "," + good + R"(,{"id":"c","vanto":{"id":1},"name":"n","mode":"m"}])"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "missing field `status`");

    auto not_list = deserialize_call_list(parse(R"({"calls":[]})"));
    ASSERT_FALSE(not_list.ok());
    EXPECT_EQ(not_list.error(), "invalid type: map, expected a sequence");
    EXPECT_TRUE(deserialize_call_list(json::array()).ok());
}

TEST(CallList, ReservationIsBounded) {
    // The up-front reservation is capped at more than 100 calls but at most 1 MiB of Call records,
    // whatever length a list claims.
    EXPECT_GT(call_list_reserve_limit(), 100u);
    EXPECT_LE(call_list_reserve_limit() * sizeof(Call), std::size_t{1} << 20);
    // A long list still decodes in full, growing as it is read.
    json many = json::array();
    for (std::size_t i = 0; i < call_list_reserve_limit() + 10; ++i) {
        // Each element is the shortest array-form call: id, vanto [1], name, null arguments, mode,
        // status.
        many.push_back(json::array({"id", json::array({1}), "n", nullptr, "m", "s"}));
    }
    auto list = deserialize_call_list(many);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->size(), call_list_reserve_limit() + 10);
}

TEST(HelloDecode, DefaultsAndNulls) {
    // Absent email and enabled take their defaults, empty and false; an absent session or user is
    // an error.
    auto hello = deserialize_hello(parse(R"({"session":12,"user":{"id":3}})"));
    ASSERT_TRUE(hello.ok()) << hello.error();
    EXPECT_EQ(hello->session, 12);
    EXPECT_EQ(hello->user.id, 3);
    EXPECT_EQ(hello->user.email, "");
    EXPECT_FALSE(hello->enabled);

    // Array form: session, then user as [id, email], then enabled.
    auto arr = deserialize_hello(parse(R"([12,[3,"a@b.c"],true])"));
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(arr->user.email, "a@b.c");
    EXPECT_TRUE(arr->enabled);

    // A present null or string for enabled is refused, because a default only covers an absent
    // field.
    struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"session":12,"user":{"id":3},"enabled":null})", "invalid type: null, expected a boolean"},
        {R"({"session":12,"user":{"id":3},"enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"session":12})", "missing field `user`"},
        {R"({"user":{"id":3}})", "missing field `session`"},
        {R"({"session":12,"user":[]})", "invalid length 0, expected struct HelloUser with 2 elements"},
        {R"({"session":12,"user":{"id":3,"email":1}})", "invalid type: integer `1`, expected a string"},
        {R"([12])", "invalid length 1, expected struct Hello with 3 elements"},
        {R"([12,[3],true,1])", "invalid length 4, expected fewer elements in array"},
        {R"("hello")", "invalid type: string \"hello\", expected struct Hello"},
    };
    for (const auto& c : cases) {
        auto r = deserialize_hello(parse(c.text));
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    // deserialize_hello_user refuses an empty array on its own, with the same text as inside a
    // hello.
    auto user = deserialize_hello_user(parse("[]"));
    ASSERT_FALSE(user.ok());
    EXPECT_EQ(user.error(), "invalid length 0, expected struct HelloUser with 2 elements");
}

TEST(VerdictDecode, FormsAndRepeatedKey) {
    // reason defaults to empty, and the array form gives decision first; a missing decision, an
    // empty array and a bare number are refused.
    auto v = deserialize_verdict(parse(R"({"decision":"deny"})"));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->decision, "deny");
    EXPECT_EQ(v->reason, "");
    // The reader keeps a repeated key's later value.
    auto twice = deserialize_verdict(parse(R"({"decision":"deny","reason":"r","decision":"allow"})"));
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(twice->decision, "allow");
    auto arr = deserialize_verdict(parse(R"(["allow"])"));
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(arr->decision, "allow");

    auto missing = deserialize_verdict(parse(R"({"reason":"r"})"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "missing field `decision`");
    auto empty = deserialize_verdict(parse("[]"));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "invalid length 0, expected struct Verdict with 2 elements");
    auto num = deserialize_verdict(parse("1.5"));
    ASSERT_FALSE(num.ok());
    EXPECT_EQ(num.error(), "invalid type: floating point `1.5`, expected struct Verdict");
}

// A found value's text in an error is shortened: a 5000-byte string given as the whole record
// gives an error under 200 bytes that carries the cut marker.
TEST(VerdictDecode, LongFoundTextIsCut) {
    const std::string long_text(5000, 'x');
    // decision fails as an integer; the long reason never shows in the error.
    auto v = deserialize_verdict(json{{"decision", 1}, {"reason", long_text}});
    ASSERT_FALSE(v.ok());
    // Here the long text is the valid decision, so only the bad reason shows in the error, in
    // full.
    auto r = deserialize_verdict(json{{"decision", long_text}, {"reason", 2}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid type: integer `2`, expected a string");
    auto big = deserialize_verdict(json(long_text));
    ASSERT_FALSE(big.ok());
    EXPECT_LT(big.error().size(), 200u);
    EXPECT_NE(big.error().find("\xE2\x80\xA6"), std::string::npos);
}

TEST(ServiceJson, DepthLimitAndBadText) {
    // 100 levels parse, while 100,000 stop with the depth-limit error.
    EXPECT_TRUE(parse_service_json(std::string(100, '[') + std::string(100, ']')).ok());
    auto deep = parse_service_json(std::string(100000, '[') + std::string(100000, ']'));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), "recursion limit exceeded");

    // 128 levels are allowed, 129 are not; brackets inside strings don't count,
    // whatever the escapes before them.
    auto nested = [](int levels, std::string_view inner = "") {
        std::string text;
        // Builds levels of alternating containers, an object at even depths and an array at odd
        // ones, and closes them in reverse with the same parity; nested(2) is {"k":[1]}. At 128
        // levels the innermost container is an array, so inner is that array's content and may
        // hold several elements.
        for (int i = 0; i < levels; ++i) text += i % 2 ? "[" : "{\"k\":";
        text += inner.empty() ? "1" : inner;
        for (int i = levels; i-- > 0;) text += i % 2 ? "]" : "}";
        return text;
    };
    const std::string brackets(300, '[');
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {nested(128), true},
        {nested(129), false},
        {nested(128, "\"" + brackets + "\""), true},
        {nested(128, "\"\\\"" + brackets + "\""), true},      // an escaped quote keeps the string open
        {nested(128, "\"\\\\\",[1]"), false},               // an escaped backslash does not
        {nested(128, "\"\\\\\\\"" + brackets + "\""), true},  // three: the quote is escaped
    };
    // Failing cases must fail on depth and not on broken text, which shows that the bracket count
    // tracked where each string ends.
    for (const Case& c : cases) {
        auto v = parse_service_json(c.text);
        EXPECT_EQ(v.ok(), c.ok) << c.text.substr(0, 200);
        if (!c.ok && !v.ok()) {
            EXPECT_EQ(v.error(), "recursion limit exceeded");
        }
    }
    // A string with a byte that isn't UTF-8, text after the value, and empty text are each
    // refused.
    EXPECT_FALSE(parse_service_json("{\"a\":\"\xff\"}").ok());
    EXPECT_FALSE(parse_service_json("{\"a\":1} x").ok());
    EXPECT_FALSE(parse_service_json("").ok());
}

// ---- Reading answers from their text ----------------------------------------

std::string show(const Call& c) {
    // Fields are joined by | in record order, with arguments dumped as JSON, so absent arguments
    // show as null.
    return c.id + "|" + std::to_string(c.vanto.id) + "|" + c.vanto.title + "|" + c.name + "|" + c.arguments.dump() +
           "|" + c.mode + "|" + c.status;
}
std::string show(const std::vector<Call>& calls) {
    std::string out = "[";
    // Each call is followed by ; and the whole list sits in brackets.
    for (const Call& c : calls) out += show(c) + ";";
    return out + "]";
}
std::string show(const Hello& h) {
    // enabled shows as on or off.
    return std::to_string(h.session) + "|" + std::to_string(h.user.id) + "|" + h.user.email + "|" +
           (h.enabled ? "on" : "off");
}
std::string show(const Verdict& v) { return v.decision + "|" + v.reason; }

// "ok {record}", "unexpected: {text}" or "unreadable: {text}".
template <class T>
std::string outcome(const AnswerResult<T>& r) {
    if (r.ok()) return "ok " + show(r.value());
    // Splits the two failure kinds by prefix, so each expected outcome can be written as one
    // string.
    return (r.error().kind == AnswerError::Kind::Unexpected ? "unexpected: " : "unreadable: ") + r.error().text;
}
// The same for the road through a parsed value.
template <class T>
std::string outcome_via_value(std::string_view text, Result<T> (*decode)(const json&)) {
    // A parse failure counts as unreadable and a decoding failure as unexpected; the one-pass
    // readers must give the same split and the same text.
    auto value = parse_service_json(text);
    if (!value) return "unreadable: " + value.error();
    auto r = decode(value.value());
    return r.ok() ? "ok " + show(r.value()) : "unexpected: " + r.error();
}

struct AnswerCase {
    const char* what;
    std::string text;
    std::string outcome;
};

// The members after id in a valid call; a text that starts with an id and appends this is a
// complete call.
const std::string kRest = R"("vanto":{"id":7},"name":"n","mode":"m","status":"s")";

// Read straight from the text, a call gives what the parsed value gives: a
// repeated key counts with its later value, the first failing member in key
// order is the one reported, and whatever no field names is passed over.
TEST(CallAnswer, ReadsAsTheParsedValueDecodes) {
    // 63 t's, then a character written as two bytes, then 10 u's. The expected error keeps the t's
    // and the cut marker and drops that character whole instead of splitting its bytes.
    const std::string long_title = std::string(63, 't') + "\xc3\xa9" + std::string(10, 'u');
    // nlohmann::json keeps object keys sorted, so key order is sorted order. In "two bad members",
    // mode sorts before status, so its 2 is reported though status comes first in the text. In
    // "numbers found", name sorts before vanto, so -0.0 is reported rather than 1e2.
    // 18446744073709551616 is past u64 and is read as floating point. An empty outcome means a
    // syntax error is expected.
    const AnswerCase cases[] = {
        {"plain", "{\"id\":\"a\"," + kRest + "}", "ok a|7||n|null|m|s"},
        {"a bad member repeated well", "{\"id\":5,\"id\":\"a\"," + kRest + "}", "ok a|7||n|null|m|s"},
        {"a good member repeated badly", "{\"id\":\"a\"," + kRest + ",\"id\":5}",
         "unexpected: invalid type: integer `5`, expected a string"},
        {"a nested record repeated", R"({"id":"a","vanto":{"id":"x"},"vanto":{"id":2,"title":"T"},"name":"n","mode":"m","status":"s"})",
         "ok a|2|T|n|null|m|s"},
        {"two bad members: key order decides",
         R"({"status":1,"mode":2,"id":"a","vanto":{"id":7},"name":"n"})",
         "unexpected: invalid type: integer `2`, expected a string"},
        {"a bad member before a missing one", R"({"name":[1],"id":"a"})",
         "unexpected: invalid type: sequence, expected a string"},
        {"an escaped key names a field", "{\"\\u0069d\":\"a\"," + kRest + "}", "ok a|7||n|null|m|s"},
        {"unknown members of every kind",
         R"({"x":{"a":[1,{"b":"\u00e9"}],"c":null},"y":[[],{}],"z":"\"}","w":-1.5e3,"id":"a",)" + kRest + "}",
         "ok a|7||n|null|m|s"},
        {"arguments of every kind, repeated",
         R"({"arguments":1,"arguments":{"a":[1,2.5,"x",null,true,{"b":{}}],"a":0},"id":"a",)" + kRest + "}",
         R"(ok a|7||n|{"a":0}|m|s)"},
        {"array form", R"(["a",[-3,"T"],"n",{"k":[1]},"m","s"])", R"(ok a|-3|T|n|{"k":[1]}|m|s)"},
        {"array form with a long tail", R"(["a",[1],"n",null,"m","s",{"junk":[[]]},2])",
         "unexpected: invalid length 8, expected fewer elements in array"},
        {"array form: a bad element before the length", R"(["a",[1],5,null,"m","s",0])",
         "unexpected: invalid type: integer `5`, expected a string"},
        {"array form, short: the first missing field without a default", R"(["a",[1],"n"])",
         "unexpected: invalid length 4, expected struct Call with 6 elements"},
        {"a long text found is cut on a character", "{\"id\":\"a\",\"vanto\":{\"id\":\"" + long_title + "\"}}",
         "unexpected: invalid type: string \"" + std::string(63, 't') + "\xe2\x80\xa6\", expected i64"},
        {"a map found", R"({"id":{"a":1}})", "unexpected: invalid type: map, expected a string"},
        {"numbers found", R"({"id":"a","vanto":{"id":1e2},"name":-0.0})",
         "unexpected: invalid type: floating point `-0.0`, expected a string"},
        {"an integer past the unsigned range", R"({"id":"a","vanto":{"id":18446744073709551616}})",
         "unexpected: invalid type: floating point `18446744073709551616.0`, expected i64"},
        {"not a record", R"("call")", "unexpected: invalid type: string \"call\", expected struct Call"},
        {"text after a failing record is still read", R"({"id":5} x)", ""},
        {"a record that never ends", R"({"id":"a")", ""},
        {"nesting beyond the limit inside an unknown member",
         "{\"x\":" + std::string(130, '[') + std::string(130, ']') + "}", "unreadable: recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        // Each case is read in one pass; an empty expected outcome only requires the syntax-error
        // prefix.
        const std::string read = outcome(read_call_answer(c.text));
        if (c.outcome.empty()) {
            EXPECT_EQ(read.rfind("unreadable: syntax error", 0), 0u) << c.what << ": " << read;
        } else {
            EXPECT_EQ(read, c.outcome) << c.what;
        }
        // Whatever the result, it must match the parse-then-decode route exactly.
        EXPECT_EQ(read, outcome_via_value(c.text, &deserialize_call)) << c.what;
    }
}

TEST(HelloAndVerdictAnswers, ReadAsTheParsedValueDecodes) {
    // The same checks for hello and verdict: in key order session sorts before user, so the string
    // session is reported rather than the bad email.
    const AnswerCase hellos[] = {
        {"plain", R"({"session":12,"user":{"id":3,"email":"a@b"},"enabled":true,"x":[{}]})", "ok 12|3|a@b|on"},
        {"key order decides", R"({"user":{"id":1,"email":7},"session":"s"})",
         "unexpected: invalid type: string \"s\", expected i64"},
        {"array form", R"([12,[3],false])", "ok 12|3||off"},
        {"enabled repeated", R"({"session":1,"user":[2],"enabled":null,"enabled":true})", "ok 1|2||on"},
    };
    for (const auto& c : hellos) {
        EXPECT_EQ(outcome(read_hello_answer(c.text)), c.outcome) << c.what;
        EXPECT_EQ(outcome(read_hello_answer(c.text)), outcome_via_value(c.text, &deserialize_hello)) << c.what;
    }
    const AnswerCase verdicts[] = {
        {"the later decision", R"({"decision":"deny","reason":"r","decision":"allow"})", "ok allow|r"},
        {"a later bad reason", R"({"decision":"deny","reason":"r","reason":false})",
         "unexpected: invalid type: boolean `false`, expected a string"},
        {"array form", R"(["allow"])", "ok allow|"},
    };
    for (const auto& c : verdicts) {
        EXPECT_EQ(outcome(read_verdict_answer(c.text)), c.outcome) << c.what;
        EXPECT_EQ(outcome(read_verdict_answer(c.text)), outcome_via_value(c.text, &deserialize_verdict)) << c.what;
    }
}

// read_call_list_answer takes the calls member of a top-level object. A text that isn't an object,
// null included, or an object without calls gives an empty list, while a calls member that is null
// is refused. The later calls member counts, and one bad call fails the whole list. Broken text
// after a bad call turns the result into a syntax error instead.
TEST(CallListAnswer, Shapes) {
    const std::string good = "{\"id\":\"a\"," + kRest + "}";
    const AnswerCase cases[] = {
        {"two calls beside other members", R"({"x":[{},{}],"calls":[)" + good + "," + good + R"(],"y":1})",
         "ok [a|7||n|null|m|s;a|7||n|null|m|s;]"},
        {"no calls member", R"({"x":[]})", "ok []"},
        {"not an object", "[" + good + "]", "ok []"},
        {"null", "null", "ok []"},
        {"the later calls member counts", R"({"calls":[{"id":1}],"calls":[)" + good + "]}", "ok [a|7||n|null|m|s;]"},
        {"a later calls member that is no list", R"({"calls":[],"calls":null})",
         "unexpected: invalid type: null, expected a sequence"},
        {"one bad call fails the list", R"({"calls":[)" + good + R"(,{"id":"b"},)" + good + "]}",
         "unexpected: missing field `vanto`"},
        {"a bad call before text that is not JSON", R"({"calls":[{"id":"b"},)" + good + "]", ""},
    };
    for (const auto& c : cases) {
        const std::string read = outcome(read_call_list_answer(c.text));
        if (c.outcome.empty()) {
            EXPECT_EQ(read.rfind("unreadable: syntax error", 0), 0u) << c.what << ": " << read;
            continue;
        }
        EXPECT_EQ(read, c.outcome) << c.what;
    }
}

// What an answer costs is what its records keep: a member no record names
// takes nothing however large, while the same values kept in a call's
// arguments, or a great many calls, are refused once they pass the budget.
TEST(AnswerBudget, OnlyWhatTheRecordsKeepCounts) {
    // 20,000 empty objects make 59,999 bytes of text, under the 65,536-byte budget as text; kept
    // as a call's arguments they are still refused, so cost is not text length.
    std::string empties = "[";
    for (int i = 0; i < 20'000; ++i) empties += i ? ",{}" : "{}";
    empties += "]";
    std::string small_calls = "[";
    // 2,000 minimal array-form calls of 19 bytes each, about 40,000 bytes in all, small as text
    // yet refused once kept as records.
    for (int i = 0; i < 2'000; ++i) small_calls += std::string(i ? "," : "") + R"(["",[0],"",0,"",""])";
    small_calls += "]";
    // 64 << 10 is 65,536 bytes.
    constexpr std::size_t kBudget = 64 << 10;
    const struct {
        const char* what;
        std::string text;
        bool refused;
    } cases[] = {
        {"beside the calls", R"({"calls":[],"x":)" + empties + "}", false},
        {"beside a call's fields", "{\"calls\":[{\"id\":\"a\",\"x\":" + empties + "," + kRest + "}]}", false},
        {"in an array form's tail (too long, but not too big)",
         "{\"calls\":[[\"a\",[1],\"n\",null,\"m\",\"s\"," + empties + "]]}", false},
        {"in a call's arguments", "{\"calls\":[{\"id\":\"a\",\"arguments\":" + empties + "," + kRest + "}]}", true},
        {"many calls", R"({"calls":)" + small_calls + "}", true},
        {"a long id", "{\"calls\":[{\"id\":\"" + std::string(kBudget, 'i') + "\"," + kRest + "}]}", true},
    };
    for (const auto& c : cases) {
        // Cases that aren't refused may still fail for other reasons, such as the over-long array
        // form; they only must not fail for size.
        auto read = read_call_list_answer(c.text, kBudget);
        if (!c.refused) {
            EXPECT_NE(outcome(read), "unreadable: the answer is too big to read") << c.what;
            continue;
        }
        ASSERT_FALSE(read.ok()) << c.what;
        EXPECT_EQ(read.error(), (AnswerError{AnswerError::Kind::Unreadable, "the answer is too big to read"})) << c.what;
        // Each refused text reads with the default budget, which is therefore larger than 65,536.
        EXPECT_TRUE(read_call_list_answer(c.text).ok()) << c.what << " reads within the program's budget";
    }
    // parse_service_json with the same budget counts the whole parsed value, so the empties that
    // cost nothing beside the calls are refused there.
    EXPECT_FALSE(parse_service_json(empties, kBudget).ok()) << "a parsed value counts whole";
    EXPECT_TRUE(parse_service_json(empties).ok());
}

// Only a top-level member counts, and its later value wins. A later non-string value gives no
// value rather than an error, while text that isn't JSON is an error.
TEST(StringMemberAnswer, TheLaterValueAndOnlyAString) {
    const struct {
        std::string text;
        std::optional<std::string> found;
    } cases[] = {
        {R"({"error":"gone"})", "gone"},
        {R"({"error":"gone","error":5})", std::nullopt},
        {R"({"error":5,"error":"back"})", "back"},
        {R"({"x":{"error":"inner"}})", std::nullopt},
        {R"(["error"])", std::nullopt},
        {R"({"\u0065rror":"escaped key"})", "escaped key"},
    };
    for (const auto& c : cases) {
        auto member = read_string_member(c.text, "error");
        ASSERT_TRUE(member.ok()) << c.text;
        EXPECT_EQ(member.value(), c.found) << c.text;
    }
    EXPECT_FALSE(read_string_member("<html>", "error").ok());
}

TEST(Encoders, ApprovalRequestCompactAndEscaped) {
    ApprovalRequest r;
    r.id = "id\"1";
    r.vanto = -5;
    r.vanto_title = "Caf\xC3\xA9 \xE2\x80\x9Cx\xE2\x80\x9D";
    r.kind = "command";
    r.heading = "a\\b";
    r.detail = std::string("tab\tnl\ncr\rbs\bff\f") + '\x01' + '\x1f' + "\x7f";
    r.facts = {{"Folder", "/tmp"}, {"Time", "2 s"}};
    EXPECT_EQ(serialize_approval_request(r),
              "{\"id\":\"id\\\"1\",\"vanto\":-5,\"vanto_title\":\"Caf\xC3\xA9 \xE2\x80\x9Cx\xE2\x80\x9D\","
              "\"kind\":\"command\",\"heading\":\"a\\\\b\","
              "\"detail\":\"tab\\tnl\\ncr\\rbs\\bff\\f\\u0001\\u001f\x7f\","
              "\"facts\":[[\"Folder\",\"/tmp\"],[\"Time\",\"2 s\"]],\"warnings\":[]}");
    r.facts.clear();
    r.warnings = {"It w."};
    const std::string tail = "\"facts\":[],\"warnings\":[\"It w.\"]}";
    // The current approval writes the same object, or null when there is none.
    const std::string current = serialize_current_approval(r);
    EXPECT_EQ(current.substr(current.size() - tail.size()), tail);
    EXPECT_EQ(serialize_current_approval(std::nullopt), "null");
    // The output is JSON that reads back to the same texts.
    auto back = json::parse(serialize_approval_request(r));
    EXPECT_EQ(back["vanto_title"], r.vanto_title);
}

TEST(Encoders, InvalidUtf8BecomesReplacementCharacter) {
    // A lone 0xff and a lead byte at the end with nothing after it each become one replacement
    // character.
    EXPECT_EQ(json_string("a\xff" "b\xC3"), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
    // This three-byte sequence gives three replacements, one per byte, not one for the whole.
    EXPECT_EQ(json_string("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(Encoders, StatusAndPrepared) {
    // Fields are written in struct order. The prepared session is optional and written as null
    // when absent, and the i64 minimum is written in full.
    EXPECT_EQ(serialize_agent_status({"manual", "auto", true, "linux", false}),
              R"({"mode":"manual","default_mode":"auto","linked":true,"platform":"linux","busy":false})");
    EXPECT_EQ(serialize_prepared({"chat", std::nullopt, "linux"}), R"({"mode":"chat","session":null,"platform":"linux"})");
    EXPECT_EQ(serialize_prepared({"auto", -9223372036854775807LL - 1, "linux"}),
              R"({"mode":"auto","session":-9223372036854775808,"platform":"linux"})");
}

TEST(Modes, NamesRanksAndStricter) {
    // Names match exactly, with no other case and no surrounding spaces. stricter_mode gives the
    // stricter of two modes, Manual over Auto and Chat over Manual, and either one when they are
    // equal.
    EXPECT_EQ(parse_mode_name("manual"), Mode::Manual);
    EXPECT_EQ(parse_mode_name("Manual"), std::nullopt);
    EXPECT_EQ(parse_mode_name(" auto"), std::nullopt);
    EXPECT_EQ(stricter_mode(Mode::Auto, Mode::Manual), Mode::Manual);
    EXPECT_EQ(stricter_mode(Mode::Chat, Mode::Manual), Mode::Chat);
    EXPECT_EQ(stricter_mode(Mode::Auto, Mode::Auto), Mode::Auto);
    EXPECT_EQ(mode_name(Mode::Chat), "chat");
}

}  // namespace
}  // namespace vanto_ai::agent
