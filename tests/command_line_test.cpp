/*
 * Pins down how command-line operands become values or refusals. A table of delay texts goes
 * through parseDelay, and each row expects either a number or one exact message; the usage line
 * and the UTF-8 check on operands have tests of their own. The messages are spelt out here instead
 * of being taken from the tool's constants, so a change to a text there fails here.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

constexpr const char* InvalidDigit = "invalid digit found in string";
constexpr const char* TooLarge = "number too large to fit in target type";
constexpr const char* Empty = "cannot parse integer from empty string";

// A row with a value expects success, and its message is null and not read; without a value, the
// error's text must equal message.
struct DelayCase {
    std::string text;
    std::optional<std::uint64_t> value;
    const char* message;
};

TEST(ParseDelay, FollowsTheGrammar) {
    // The largest delay accepted is 2^64 - 1, and one more is too large. The first fault from the
    // left decides: in 1844674407370955161a the nineteen digits still fit, so the letter is
    // reported, while the twenty nines of 99999999999999999999a overflow before their letter is
    // reached.
    const std::vector<DelayCase> cases = {
        {"0", 0, nullptr},
        {"007", 7, nullptr},
        {"+5", 5, nullptr},
        {"18446744073709551615", 18446744073709551615ULL, nullptr},
        {"+18446744073709551615", 18446744073709551615ULL, nullptr},
        {"00000000000000000000000042", 42, nullptr},          // leading zeros on the checked path
        {"9999999999999999", 9999999999999999ULL, nullptr},   // 16 characters: unchecked path
        {"+9999999999999999", 9999999999999999ULL, nullptr},  // the "+" does not count
        {"99999999999999999", 99999999999999999ULL, nullptr}, // 17 characters: checked path
        {"18446744073709551616", std::nullopt, TooLarge},
        {"99999999999999999999a", std::nullopt, TooLarge}, // overflow comes before the letter
        {"1844674407370955161a", std::nullopt, InvalidDigit},
        {"184467440737095516150", std::nullopt, TooLarge},
        {"", std::nullopt, Empty},
        {"+", std::nullopt, InvalidDigit},
        {"-", std::nullopt, InvalidDigit},
        {"-5", std::nullopt, InvalidDigit},
        {"-0", std::nullopt, InvalidDigit},
        {"++5", std::nullopt, InvalidDigit},
        {"5s", std::nullopt, InvalidDigit},
        {"1e3", std::nullopt, InvalidDigit},
        {"0x10", std::nullopt, InvalidDigit},
        {"1_000", std::nullopt, InvalidDigit},
        {" 5", std::nullopt, InvalidDigit},
        {"5 ", std::nullopt, InvalidDigit},
        {"\xd9\xa5", std::nullopt, InvalidDigit},      // ARABIC-INDIC DIGIT FIVE
        {"1\xef\xbc\x92", std::nullopt, InvalidDigit}, // FULLWIDTH DIGIT TWO
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("operand \"" + c.text + "\"");
        auto delay = parseDelay(c.text);
        if (c.value) {
            ASSERT_TRUE(delay.has_value()) << delay.error().message();
            EXPECT_EQ(*delay, *c.value);
        } else {
            ASSERT_FALSE(delay.has_value());
            EXPECT_EQ(delay.error().message(), c.message);
        }
    }
}

TEST(UsageLine, NamesTheProgramAsInvoked) {
    EXPECT_EQ(usageLine("./bin/tarnwick"), "Usage: ./bin/tarnwick <source> <dest> <delay_secs>\n");
}

TEST(ReadOperands, RefusesTextThatIsNotUtf8) {
    const char* good[] = {"a.log", "b.log", "5"};
    auto operands = readOperands(good);
    ASSERT_TRUE(operands.has_value());
    EXPECT_EQ(operands->destination, "b.log");

    // The byte FF occurs nowhere in UTF-8. Only the second operand holds it, so the message must
    // pick out <dest>, and by its placeholder, not its text.
    const char* bad[] = {"a.log", "b\xff.log", "5"};
    auto refused = readOperands(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "operand <dest> is not valid UTF-8");
}

} // namespace
} // namespace tarnwick
