#include "platform/text/utf16.h"

#include <gtest/gtest.h>

namespace vanto_ai::text {
namespace {

TEST(Utf16, RoundTripKeepsEveryCharacter) {
    const std::string texts[] = {"", "plain", "caf\u00E9 \U0001F600 \u4E16", std::string("nul\0inside", 10),
                                 "\uFFFD\U0010FFFF"};
    for (const auto& text : texts) {
        auto units = utf8_to_utf16(text);
        ASSERT_TRUE(units) << text;
        EXPECT_EQ(utf16_to_utf8(*units), text);
    }
    EXPECT_EQ(utf8_to_utf16("\U0001F600"), std::u16string({0xD83D, 0xDE00}));
}

TEST(Utf16, InvalidInputIsRefusedNotCut) {
    const std::string bad_utf8[] = {"caf\xC3", "\xC0\xAF", "\xED\xA0\x80", "ok\xFFok", "\xF4\x90\x80\x80"};
    for (const auto& text : bad_utf8) EXPECT_FALSE(utf8_to_utf16(text)) << text;
    const std::u16string bad_utf16[] = {{0xD83D}, {u'a', 0xDE00}, {0xD83D, u'a'}};
    for (const auto& text : bad_utf16) EXPECT_FALSE(utf16_to_utf8(text));
}

}  // namespace
}  // namespace vanto_ai::text
