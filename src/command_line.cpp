/*
 * Checks the operands as text and reads the delay as a number, handing bad input back as an error
 * for the caller to report. readOperands leaves the delay as text, which parseDelay converts
 * separately.
 */
#include "command_line.hpp"

#include "utf8.hpp"

#include <array>
#include <limits>
#include <string>

namespace tarnwick {

std::string usageLine(std::string_view programName) {
    return "Usage: " + std::string(programName) + " <source> <dest> <delay_secs>\n";
}

Result<std::uint64_t> parseDelay(std::string_view text) {
    constexpr std::string_view invalidDigit = "invalid digit found in string";
    constexpr std::string_view tooLarge = "number too large to fit in target type";

    if (text.empty())
        return failure("cannot parse integer from empty string");
    if (text == "+" || text == "-")
        return failure(std::string(invalidDigit));
    // Only one sign is dropped: "+5" gives 5, while "++5" and "-5" fail on the sign left in front.
    if (text.front() == '+')
        text.remove_prefix(1);

    std::uint64_t value = 0;
    // Sixteen decimal digits stay below 2^64, so short operands need no overflow checks.
    if (text.size() <= 16) {
        for (char c : text) {
            if (c < '0' || c > '9')
                return failure(std::string(invalidDigit));
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return value;
    }
    // Length alone does not decide: twenty digits with leading zeros can still fit.
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        std::uint64_t scaled;
        // An overflow here is blamed on the current character, so "18446744073709551615x" reports
        // an invalid digit, not a number too large.
        if (__builtin_mul_overflow(value, 10U, &scaled))
            return failure(std::string(digit ? tooLarge : invalidDigit));
        if (!digit)
            return failure(std::string(invalidDigit));
        // For 18446744073709551616 the multiplication still fits, and adding the last 6 overflows.
        if (__builtin_add_overflow(scaled, static_cast<std::uint64_t>(c - '0'), &value))
            return failure(std::string(tooLarge));
    }
    return value;
}

// The caller must pass at least three operands, as they are indexed without a count check; further
// ones are ignored.
Result<Operands> readOperands(std::span<const char* const> operands) {
    static constexpr std::array names{"<source>", "<dest>", "<delay_secs>"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!isValidUtf8(operands[i]))
            return failure("operand " + std::string(names[i]) + " is not valid UTF-8");
    }
    return Operands{operands[0], operands[1], operands[2]};
}

} // namespace tarnwick
