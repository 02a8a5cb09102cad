/*
 * Checks the platform text helpers: trimming, ASCII-only case rules, UTF-8 repair, and conversion
 * between UTF-8 and UTF-16.
 */
#include <gtest/gtest.h>

#include "platform/text.h"

using namespace platform;

TEST(Text, TrimRemovesControlBytesButNotNonAsciiBlanks) {
    // Spaces and the control bytes shown here go from both ends; a blank inside the text stays.
    EXPECT_EQ(Trim(" \t\r\n\x01" "EA1ABC \x1F"), "EA1ABC");
    EXPECT_EQ(Trim("a b"), "a b");
    EXPECT_EQ(Trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space stays
    EXPECT_EQ(Trim("   "), "");
}

TEST(Text, AsciiCaseRulesTouchOnlyAtoZ) {
    // Only a to z change, so the two bytes of ñ pass through untouched.
    EXPECT_EQ(UpperCaseAscii("<call:5>ea1ñ"), "<CALL:5>EA1ñ");
    EXPECT_TRUE(SameTextAscii("oK", "OK"));
    EXPECT_FALSE(SameTextAscii("ok ", "ok"));
    EXPECT_FALSE(SameTextAscii("ñ", "Ñ"));
}

// A truncated sequence gives one replacement in all, while an encoded surrogate or an overlong
// form gives one for each of its bytes.
TEST(Text, SanitizeUtf8ReplacesEachMalformedSequence) {
    struct Case { std::string in, out; } cases[] = {
        {"EA1ABC", "EA1ABC"},
        {"Jos\xC3\xA9", "Jos\xC3\xA9"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                  // a mark stays a character
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                  // stray byte
        {"\xC3", "\xEF\xBF\xBD"},                            // truncated at the end
        {"\xE2\x82" "z", "\xEF\xBF\xBD" "z"},               // truncated 3-byte sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
        {"\xF0\x9F\x93\xBB", "\xF0\x9F\x93\xBB"},              // 4-byte character
    };
    for (const auto &c : cases) EXPECT_EQ(SanitizeUtf8(c.in), c.out) << c.in;
}

TEST(Text, Utf16RoundTripAndBrokenSurrogates) {
    const std::string s = "EA1ABC ñ \xF0\x9F\x93\xBB";
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
    // A four-byte UTF-8 character becomes a surrogate pair, two UTF-16 units.
    EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x93\xBB").size(), 2u);
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(Utf16ToUtf8(std::u16string{char16_t(0xDC00), u'a'}), "\xEF\xBF\xBD" "a");
    EXPECT_EQ(Utf8ToUtf16("\xFF"), std::u16string(1, char16_t(0xFFFD)));
}
