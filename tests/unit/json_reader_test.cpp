// The pull reader of JSON from outside: it accepts what nlohmann's parser
// accepts and builds the same tree, passes over values without building or
// charging them, and stops at its limits (nesting, budget, repeated keys).
#include "platform/json/reader.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/paths.h"

namespace vanto_ai::json_text {
namespace {

using nlohmann::json;

// The outcome of one read: whether finish() accepted the whole text, the fault the reader
// recorded, and the tree that was built, which skip() leaves null.
struct Built {
    bool ok = false;
    ReadFault fault = ReadFault::None;
    json value;
};

// Reads one value into a tree and then asks finish() about the rest of the text, so trailing text
// such as "{}{}" or "[1]]" makes ok false. The fault is read after finish(), so a fault that
// finish() finds is also reported.
Built build(std::string_view text, ReaderLimits limits = {}) {
    JsonReader in(text, limits);
    Built b;
    in.read_value(b.value);
    b.ok = in.finish();
    b.fault = in.fault();
    return b;
}

// Passes over one value without building anything, then reads finish() and fault() the same way
// build() does, so both paths can be compared on the same text.
Built skip(std::string_view text, ReaderLimits limits = {}) {
    JsonReader in(text, limits);
    in.skip();
    Built b;
    b.ok = in.finish();
    b.fault = in.fault();
    return b;
}

// Texts that probe every rule of the grammar, each read both ways and held
// against nlohmann's parser: the same texts pass, and they build the same tree.
TEST(JsonReader, AcceptsWhatTheLibraryAcceptsAndBuildsTheSameTree) {
    // No row says whether its text should pass. Each outcome comes from the library at run time,
    // so accepted and refused texts sit side by side in one list.
    const std::string texts[] = {
        // values and white space
        "null", " true ", "\t\r\nfalse\n", "[]", "{}", "[ ]", "{ }", R"({"a":[1,{"b":null}],"c":"d"})",
        "\xEF\xBB\xBF{}", "\xEF\xBB{}", "\xEF\xBB\xBF", "", "   ", "[1 2]", "[1,]", "[,1]", "{,}", R"({"a":1,})",
        R"({"a" 1})", R"({a:1})", R"({"a":})", R"({"a":1 "b":2})", "[1]]", "{}{}", "[", "{", R"({"a")", "nul",
        "tru", "falsey", "NaN", "[true false]", "\x0b" "1",
        // numbers: their kinds and edges
        "0", "-0", "-0.0", "01", "-", "1.", ".5", "+1", "1e", "1e+", "1E-2", "1.5e3", "2.5E+2", "0e0",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        "9223372036854775808", "1e400", "-1e400", "1e-400", "123456789012345678901234567890",
        "0.1000000000000000055511151231257827", "[0x10]", "[1.0e]",
        // strings: escapes, surrogates, UTF-8, control characters
        R"("a\"b\\c\/d\be\ff\ng\rh\ti")", R"("\u0000")", R"("\u00e9\u4E2D")", R"("\ud83d\ude00")",
        R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", R"("\ud83dx")", R"("\u12")", R"("\x")", R"("\)",
        R"("abc)", "\"\t\"", "\"\x1f\"", "\"\x7f\"", "\"\xc3\xa9\"", "\"\xc3\"", "\"\xc0\x80\"", "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"", "\"\xf0\x9f\x98\x80\"", "\"\xff\"", "\xc3\xa9",
        // repeated keys keep the later value, in the earlier place
        R"({"b":1,"a":2,"b":[3]})", R"({"k":{"x":1},"k":{"y":2}})", R"({"\u0061":1,"a":2})",
    };
    for (const std::string& text : texts) {
        // Passing a null callback and false turns the library's exceptions off, so a refused text
        // gives a discarded value instead of throwing.
        const json expected = json::parse(text, nullptr, false);
        const Built built = build(text);
        EXPECT_EQ(built.ok, !expected.is_discarded()) << text;
        // skip() builds nothing, but it must accept and refuse exactly the same texts, so the
        // grammar is checked on both paths.
        EXPECT_EQ(skip(text).ok, !expected.is_discarded()) << text;
        if (built.ok && !expected.is_discarded()) {
            EXPECT_EQ(built.value, expected) << text;
            // Equality alone is not enough, because json compares numbers of different kinds by
            // value (1 equals 1.0). The kind is therefore checked separately, and for a non-empty
            // array the first element's kind is checked too.
            EXPECT_EQ(built.value.type(), expected.type()) << text;
            if (expected.is_array() && !expected.empty()) {
                EXPECT_EQ(built.value[0].type(), expected[0].type()) << text;
            }
        }
        // Each refusal in this table must be reported as Syntax, not as a nesting, budget or
        // repeated-key fault.
        if (!built.ok) {
            EXPECT_EQ(built.fault, ReadFault::Syntax) << text;
        }
    }
}

// Where the library stops at a NUL byte and takes what came before, the text
// is not JSON here.
TEST(JsonReader, ANulByteIsNoEndOfText) {
    // The explicit length of 26 keeps the NUL byte and the second object in the string; building
    // it from the literal alone would stop at the NUL.
    const std::string text("{\"calls\":[]}\0{\"calls\":[1]}", 26);
    EXPECT_FALSE(json::parse(text, nullptr, false).is_discarded());
    // The two readers disagree on purpose here: the library returns a value, while both reader
    // paths must report Syntax.
    EXPECT_EQ(build(text).fault, ReadFault::Syntax);
    EXPECT_EQ(skip(text).fault, ReadFault::Syntax);
}

TEST(JsonReader, NumbersTakeTheLibrarysKinds) {
    // Each case checks the kind that peek() reports before anything is consumed. For example,
    // 18446744073709551615 (2^64-1) still fits Unsigned, while one more becomes Float. The
    // negative side turns to Float below -2^63. Any leading minus, as in "-0", gives Integer.
    const struct {
        const char* text;
        JsonKind kind;
    } cases[] = {
        {"0", JsonKind::Unsigned},
        {"-0", JsonKind::Integer},
        {"18446744073709551615", JsonKind::Unsigned},
        {"18446744073709551616", JsonKind::Float},
        {"-9223372036854775808", JsonKind::Integer},
        {"-9223372036854775809", JsonKind::Float},
        {"1.0", JsonKind::Float},
        {"1e2", JsonKind::Float},
    };
    for (const auto& c : cases) {
        JsonReader in(c.text, {});
        EXPECT_EQ(in.peek(), c.kind) << c.text;
    }
}

// The program's locale follows the person's (GTK sets it); a decimal comma
// there must not change what "1.5" reads as.
TEST(JsonReader, NumbersReadTheSameInALocaleWithADecimalComma) {
    // The locale is compiled into a folder under the test output directory, so the test does not
    // depend on the locales installed on the system. It is compiled only when that folder does not
    // have it yet.
    const auto folder = vanto_ai::testing::test_output_dir() / "json-reader-locale";
    std::filesystem::create_directories(folder);
    const std::string command = "localedef -f UTF-8 -i de_DE " + (folder / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
    if (!std::filesystem::exists(folder / "de_DE.UTF-8") && std::system(command.c_str()) != 0)
        GTEST_SKIP() << "localedef cannot make a de_DE locale here";
    ::setenv("LOCPATH", folder.c_str(), 1);
    // LOCPATH is needed only while setlocale loads the locale, so it is removed right after the
    // call.
    const bool set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    ::unsetenv("LOCPATH");
    if (!set) GTEST_SKIP() << "the de_DE locale is not usable here";
    // This locale uses a comma as its decimal separator, so a reader that used locale-dependent
    // conversion would stop at the point. The expected tree holds each number whole, with 2.5e1 as
    // 25.0.
    const Built built = build(R"([1.5,2.5e1,-0.25])");
    // The locale is restored before any ASSERT can return early, so later tests never run with the
    // decimal comma.
    std::setlocale(LC_NUMERIC, "C");
    ASSERT_TRUE(built.ok);
    EXPECT_EQ(built.value, json::parse("[1.5,25.0,-0.25]"));
}

TEST(JsonReader, NestingLimitHoldsWhereValuesAreBuiltAndWhereTheyArePassedOver) {
    // nested(n) gives n opening brackets and then n closing ones, so nested(4) is "[[[[]]]]",
    // which has depth 4.
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const ReaderLimits four{4};
    EXPECT_TRUE(build(nested(4), four).ok);
    EXPECT_TRUE(skip(nested(4), four).ok);
    EXPECT_EQ(build(nested(5), four).fault, ReadFault::TooDeep);
    EXPECT_EQ(skip(nested(5), four).fault, ReadFault::TooDeep);
    // Objects and arrays both count toward depth. Object, array, object, array, array reaches 5
    // here. In the next text the deepest path, an object and then three arrays under "c", reaches
    // exactly 4 and passes.
    EXPECT_EQ(skip(R"({"a":[{"b":[[]]}]})", four).fault, ReadFault::TooDeep);
    EXPECT_TRUE(skip(R"({"a":[{"b":[]}],"c":[[[]]]})", four).ok);
    // Far deeper than the stack would bear, were either recursive.
    EXPECT_EQ(build(std::string(1'000'000, '['), {}).fault, ReadFault::TooDeep);
    // With the default limits both paths report TooDeep, not Syntax, so the depth check fires
    // before the missing closing brackets are noticed.
    EXPECT_EQ(skip(std::string(1'000'000, '['), {}).fault, ReadFault::TooDeep);
}

TEST(JsonReader, OnlyWhatIsBuiltIsCharged) {
    // Builds "[{},{},...]" with 10,000 empty objects, which are free to pass over but charged when
    // built.
    std::string empties = "[";
    for (int i = 0; i < 10'000; ++i) empties += i ? ",{}" : "{}";
    empties += "]";
    // A nesting limit of 128 and a budget of 4096 bytes, which 10,000 built objects exceed, while
    // the 4 MiB budget (4u << 20) below holds them.
    const ReaderLimits small{128, 4096};
    EXPECT_TRUE(skip(empties, small).ok) << "passing over costs nothing";
    EXPECT_EQ(build(empties, small).fault, ReadFault::OverBudget);
    EXPECT_TRUE(build(empties, ReaderLimits{128, 4u << 20}).ok);
    // A string is charged before it is copied.
    EXPECT_EQ(build("\"" + std::string(8192, 'x') + "\"", small).fault, ReadFault::OverBudget);

    // With a zero budget, charge(0) still fits, but any positive amount does not, and the first
    // refusal records OverBudget.
    JsonReader in(R"(["a"])", ReaderLimits{128, 0});
    EXPECT_TRUE(in.charge(0));
    EXPECT_FALSE(in.charge(1));
    EXPECT_EQ(in.fault(), ReadFault::OverBudget);
    // Once a fault is recorded, peek() reports Invalid instead of the array that opens the text.
    EXPECT_EQ(in.peek(), JsonKind::Invalid) << "nothing is read after a fault";
}

TEST(JsonReader, UniqueKeysAreRequiredInEveryObjectReadOrPassedOver) {
    // The third field turns on the unique-key rule. The nesting limit is 128 and the budget is the
    // default, so only that rule can refuse these texts.
    const ReaderLimits unique{128, ReaderLimits{}.budget, true};
    const struct {
        const char* text;
        const char* repeated;  // empty: reads
    } cases[] = {
        {R"({"a":1,"b":2})", ""},
        {R"({"a":1,"a":2})", "a"},
        {R"({"a":{"x":1},"b":{"x":1}})", ""},
        {R"({"a":[{"k":1,"j":2,"k":3}]})", "k"},
        {R"([{"x":{"y":0,"y":0}}])", "y"},
        {R"({"\u0061":1,"a":2})", "a"},
        {R"({"a\nb":1,"a\u000ab":2})", "a\nb"},
        {R"({"a":1,"A":2,"a ":3})", ""},
    };
    for (const auto& c : cases) {
        // Every case is passed over, never built, which shows that the rule applies to skip() and
        // to objects at any depth, including objects inside arrays.
        const Built built = skip(c.text, unique);
        if (*c.repeated == '\0') {
            EXPECT_TRUE(built.ok) << c.text;
            continue;
        }
        // A fresh reader is used for the refused cases because fault_text() is needed and Built
        // does not carry it.
        JsonReader in(c.text, unique);
        in.skip();
        EXPECT_FALSE(in.finish()) << c.text;
        EXPECT_EQ(in.fault(), ReadFault::RepeatedKey) << c.text;
        EXPECT_EQ(in.fault_text(), c.repeated) << c.text;
        // Under the default limits the same texts pass, so each refusal comes from the rule alone.
        EXPECT_TRUE(skip(c.text).ok) << "without the rule: " << c.text;
    }
}

TEST(JsonReader, MembersElementsAndStringHeads) {
    JsonReader in(R"({"a\u00e9":[1,"two"],"b":"0123456789"})", {});
    std::string seen;
    // members() calls the callback once for each key, and the reader is left on that member's
    // value. Here each call consumes the value, either with read_string_head or with elements().
    in.members([&](std::string_view key) {
        seen += std::string(key) + ":";
        if (key == "b") {
            std::string head;
            // Only the first 4 characters of "0123456789" are kept. The rest of the string is
            // still consumed, since finish() succeeds afterwards.
            in.read_string_head(head, 4);
            seen += head;
            return;
        }
        // elements() passes the zero-based index of each element, so skipping both elements of
        // [1,"two"] adds "01".
        in.elements([&](std::size_t index) {
            seen += std::to_string(index);
            in.skip();
        });
        seen += ";";
    });
    EXPECT_TRUE(in.finish());
    EXPECT_EQ(seen, "a\xc3\xa9:01;b:0123");
}

}  // namespace
}  // namespace vanto_ai::json_text
