#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(Utf8, AcceptsWellFormedTextOnly) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"plain ascii, long enough for the word-at-a-time path\n", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true}, // 2, 3 and 4 byte characters
        {"\xf4\x8f\xbf\xbf", true},                          // U+10FFFF
        {"\xc0\xaf", false},                                 // overlong "/"
        {"\xe0\x80\xaf", false},                             // overlong, three bytes
        {"\xed\xa0\x80", false},                             // surrogate
        {"\xf4\x90\x80\x80", false},                         // above U+10FFFF
        {"\xff", false},
        {"\x80", false},   // continuation without a lead
        {"\xc3\n", false}, // line feed inside a character
        {"12345678\xc3\xa9"
         "abcdefgh\xfe",
         false},             // invalid after the fast path
        {"\xe2\x82", false}, // unfinished at the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
    }
}

TEST(Utf8, CharacterSplitAcrossPiecesIsPendingThenComplete) {
    const std::string text = "ab\xf0\x9f\x98\x80";
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        Utf8Validator validator;
        ASSERT_TRUE(validator.feed(text.substr(0, cut)));
        EXPECT_EQ(validator.pendingBytes(), cut > 2 && cut < text.size() ? cut - 2 : 0u);
        ASSERT_TRUE(validator.feed(text.substr(cut)));
        EXPECT_EQ(validator.pendingBytes(), 0u);
    }
}

// The first character of the text: its length and code point, or length 0 when the text does
// not start with a valid one (an incomplete character, a stray continuation, an overlong form).
TEST(Utf8, DecodesTheLeadingCharacterOrNothing) {
    struct Case {
        std::string bytes;
        std::size_t length;
        char32_t code;
    };
    const Case cases[] = {
        {"a\xff", 1, U'a'},
        {"\xc3\xa9x", 2, U'\u00e9'},
        {"\xe2\x82\xac", 3, U'\u20ac'},
        {"\xf0\x9f\x98\x80", 4, U'\U0001F600'},
        {"\xf4\x8f\xbf\xbf", 4, U'\U0010FFFF'},
        {"", 0, 0},
        {"\xe2\x82", 0, 0}, // cut short
        {"\x80"
         "a",
         0, 0},                     // continuation without a lead
        {"\xc0\xaf", 0, 0},         // overlong
        {"\xed\xa0\x80", 0, 0},     // surrogate
        {"\xf4\x90\x80\x80", 0, 0}, // above U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        char32_t code = 0;
        EXPECT_EQ(decodeCharacter(c.bytes, code), c.length);
        if (c.length > 0) {
            EXPECT_EQ(static_cast<std::uint32_t>(code), static_cast<std::uint32_t>(c.code));
        }
    }
}

} // namespace
} // namespace tarnwick
