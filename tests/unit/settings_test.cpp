// settings.json: the strict reader and the pretty writer.
#include "agent/records.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vanto_ai::agent {
namespace {

// One accepted input: a label for failure output, the JSON text, and the mode and folder map it
// must decode to.
struct Good {
    const char* what;
    std::string text;
    Mode mode;
    std::map<std::int64_t, std::string> folders;
};

// Lets GoogleTest name a failing parameter by its label instead of printing the struct's raw
// bytes.
void PrintTo(const Good& c, std::ostream* os) { *os << c.what; }

class SettingsReads : public ::testing::TestWithParam<Good> {};

TEST_P(SettingsReads, Decodes) {
    const auto& c = GetParam();
    // The whole text is decoded in one call; a failure comes back as an error string, reported
    // together with the label.
    auto s = deserialize_settings(c.text);
    ASSERT_TRUE(s.ok()) << c.what << ": " << s.error();
    EXPECT_EQ(s->default_mode, c.mode) << c.what;
    EXPECT_EQ(s->folders, c.folders) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsReads,
    ::testing::Values(
        Good{"mode only", R"({"default_mode": "manual"})", Mode::Manual, {}},
        Good{"empty object", "{}", Mode::Auto, {}},
        Good{"empty array", "[]", Mode::Auto, {}},
        Good{"white space around", " \t\r\n{}\n\n ", Mode::Auto, {}},
        Good{"unit-variant object", R"({"default_mode": {"chat": null}})", Mode::Chat, {}},
        Good{"unit-variant manual", R"({"default_mode": { "manual" : null } })", Mode::Manual, {}},
        Good{"folders and unknown keys",
             R"({"x": [1, {"y": [true, false, null, -1.5e3]}], "folders": {"17": "/b", "-3": "/a", "0": "/z"}, "default_mode": "chat"})",
             Mode::Chat,
             {{-3, "/a"}, {0, "/z"}, {17, "/b"}}},
        Good{"repeated id keeps the later", R"({"folders": {"5": "/one", "5": "/two"}})", Mode::Auto, {{5, "/two"}}},
        Good{"escapes in a path", R"({"folders": {"1": "C:\\x \u00e9 \ud83d\ude00 \/"}})", Mode::Auto,
             {{1, "C:\\x \xC3\xA9 \xF0\x9F\x98\x80 /"}}},
        Good{"range ends", R"({"folders": {"-9223372036854775808": "a", "9223372036854775807": "b"}})", Mode::Auto,
             {{INT64_MIN, "a"}, {INT64_MAX, "b"}}},
        Good{"array with mode", R"(["manual"])", Mode::Manual, {}},
        Good{"array with both", R"(["chat", {"2": "/p"}])", Mode::Chat, {{2, "/p"}}},
        Good{"escaped key matches", R"({"default\u005fmode": "chat"})", Mode::Chat, {}}));

TEST(SettingsRejects, WholeFileFails) {
    // Each of these fails the whole file, not just one field. The causes are a byte-order mark or
    // text after the value, a top level that is not an object or array, and a mode in the wrong
    // case, form or type. Others are a repeated top-level field and folder keys that are not plain
    // decimal int64 (sign, space, leading zero, fraction, empty, escaped digit, out of range).
    // Last come non-string paths, trailing commas, lone surrogates, raw control characters, and
    // bytes that are not UTF-8 or that encode a surrogate.
    const char* bad[] = {
        "",
        "   ",
        "\xEF\xBB\xBF{}",                                     // byte-order mark
        "{} x",                                               // text after the value
        "{}{}",
        "{}\v",                                               // only four white-space characters
        "null",
        "\"auto\"",
        "5",
        R"({"default_mode": "Manual", "folders": {"1": "/a"}})",  // capitalisation
        R"({"default_mode": " auto"})",
        R"({"default_mode": null})",
        R"({"default_mode": 1})",
        R"({"default_mode": {"chat": 1}})",
        R"({"default_mode": {"chat": null, "auto": null}})",
        R"({"default_mode": {}})",
        R"({"default_mode": {"Chat": null}})",
        R"({"default_mode": "auto", "default_mode": "auto"})",
        R"({"folders": {}, "folders": {}})",
        R"({"folders": null})",
        R"({"folders": []})",
        R"({"folders": {"a": "/x"}})",
        R"({"folders": {" 1": "/x"}})",
        R"({"folders": {"1 ": "/x"}})",
        R"({"folders": {"+1": "/x"}})",
        R"({"folders": {"01": "/x"}})",
        R"({"folders": {"-01": "/x"}})",
        R"({"folders": {"1.0": "/x"}})",
        R"({"folders": {"": "/x"}})",
        R"({"folders": {"-": "/x"}})",
        R"({"folders": {"\u0031": "/x"}})",
        R"({"folders": {"9223372036854775808": "/x"}})",
        R"({"folders": {"-9223372036854775809": "/x"}})",
        R"({"folders": {"1": 5}})",
        R"({"folders": {"1": null}})",
        R"({"folders": {"1": "/x",}})",
        R"(["auto", {}, 1])",
        R"(["auto",])",
        R"([null])",
        R"({"x": 01})",
        R"({"x": [1,]})",
        R"({"x": "\ud800"})",
        R"({"x": "\udc00"})",
        R"({"x": "\q"})",
        "{\"x\": \"a\tb\"}",                                 // raw control character
        "{\"folders\": {\"1\": \"\xff\"}}",                  // not UTF-8
        "{\"folders\": {\"1\": \"\xED\xA0\x80\"}}",          // encoded surrogate
        R"({"a": 1)",
        R"({"a" 1})",
        R"({"a": tru})",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(deserialize_settings(text).ok()) << text;
    }
}

TEST(SettingsRejects, DuplicateMembersNameTheField) {
    auto mode = deserialize_settings(R"({"default_mode": "auto", "folders": {}, "default_mode": "chat"})");
    ASSERT_FALSE(mode.ok());
    // The error names the repeated field even when another field lies between the two copies.
    EXPECT_EQ(mode.error(), "duplicate field `default_mode`");
    auto folders = deserialize_settings(R"({"folders": {}, "folders": {"1": "/a"}})");
    ASSERT_FALSE(folders.ok());
    EXPECT_EQ(folders.error(), "duplicate field `folders`");
}

TEST(SettingsRejects, DeepNestingFailsWithoutCrashing) {
    // A depth of 200000 must come back as an error and not end the process, while 100 levels must
    // still parse.
    const std::string deep = "{\"x\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
    EXPECT_FALSE(deserialize_settings(deep).ok());
    const std::string ok_depth = "{\"x\": " + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_TRUE(deserialize_settings(ok_depth).ok());
}

TEST(ModeDecode, Forms) {
    // The same two mode forms are accepted on their own, with surrounding white space allowed;
    // other letter case, null and an extra key are refused.
    EXPECT_EQ(deserialize_mode("\"auto\"").value(), Mode::Auto);
    EXPECT_EQ(deserialize_mode(" {\"manual\":null} ").value(), Mode::Manual);
    EXPECT_FALSE(deserialize_mode("\"AUTO\"").ok());
    EXPECT_FALSE(deserialize_mode("null").ok());
    EXPECT_FALSE(deserialize_mode("{\"manual\":null,\"x\":1}").ok());
}

TEST(SettingsWrite, PrettyFormByteForByte) {
    Settings none;
    // Both fields are always written, indented by two spaces, with no trailing newline; an empty
    // folder map stays as {} on its key's line.
    EXPECT_EQ(serialize_settings(none), "{\n  \"default_mode\": \"auto\",\n  \"folders\": {}\n}");

    Settings some;
    some.default_mode = Mode::Manual;
    // Ids are written as strings in ascending numeric order, so -3 comes before 17, and the
    // backslash and quotes in the path are escaped.
    some.folders = {{17, "/home/p/site"}, {-3, "C:\\Work \"q\""}};
    EXPECT_EQ(serialize_settings(some),
              "{\n"
              "  \"default_mode\": \"manual\",\n"
              "  \"folders\": {\n"
              "    \"-3\": \"C:\\\\Work \\\"q\\\"\",\n"
              "    \"17\": \"/home/p/site\"\n"
              "  }\n"
              "}");

    Settings bad_bytes;
    // A byte that is not valid UTF-8 is written as U+FFFD (EF BF BD), so the output is accepted by
    // the strict reader, but such a path does not round-trip byte for byte.
    bad_bytes.folders = {{1, "/a\xff"}};
    EXPECT_EQ(serialize_settings(bad_bytes),
              "{\n  \"default_mode\": \"auto\",\n  \"folders\": {\n    \"1\": \"/a\xEF\xBF\xBD\"\n  }\n}");
}

TEST(SettingsWrite, RoundTrips) {
    Settings s;
    s.default_mode = Mode::Chat;
    // The int64 ends, control characters that must be escaped, and a multi-byte character all come
    // back unchanged after writing and reading.
    s.folders = {{INT64_MIN, "/x\n\x01"}, {0, "\xE2\x80\x9C"}, {INT64_MAX, ""}};
    auto back = deserialize_settings(serialize_settings(s));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->default_mode, s.default_mode);
    EXPECT_EQ(back->folders, s.folders);
}

}  // namespace
}  // namespace vanto_ai::agent
