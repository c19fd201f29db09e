// parseDelay against a plain reading of the grammar: an optional "+", then one or more ASCII
// digits, as an unsigned 64-bit number; the first offending character from the left decides
// the message.

#include "process/command_line.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view Empty = "cannot parse integer from empty string";
constexpr std::string_view InvalidDigit = "invalid digit found in string";
constexpr std::string_view TooLarge = "number too large to fit in target type";

// Sixty-four bits would wrap before an overflow could be noticed. Here the value stays at or below
// Largest between digits, so value * 10 + 9 still fits and can be compared afterwards.
__extension__ typedef unsigned __int128 Wide;
constexpr Wide Largest = std::numeric_limits<std::uint64_t>::max();

struct Reading {
    std::uint64_t value = 0;
    std::string_view error; // empty when the text is a delay
};

Reading reference(std::string_view text) {
    if (text.empty())
        return {0, Empty};
    // A lone sign is settled before the plus is stripped; otherwise "+" would leave no digits and
    // be read as 0.
    if (text == "+" || text == "-")
        return {0, InvalidDigit};
    if (text[0] == '+')
        text.remove_prefix(1);
    Wide value = 0;
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        // The limit is tested at each character, so twenty nines followed by x are too large and
        // the x is not reached. With 1844674407370955161 read so far, ten times that still fits: a
        // next digit 5 gives the largest value, and 6 fails the second test below.
        if (value * 10 > Largest)
            return {0, digit ? TooLarge : InvalidDigit};
        if (!digit)
            return {0, InvalidDigit};
        value = value * 10 + static_cast<Wide>(c - '0');
        if (value > Largest)
            return {0, TooLarge};
    }
    return {static_cast<std::uint64_t>(value), {}};
}

[[noreturn]] void disagree(std::string_view text, const std::string& actual,
                           const Reading& expected) {
    // The text is a slice of the fuzzer's buffer with no terminating null, hence the explicit
    // length.
    std::fprintf(stderr, "parseDelay(\"%.*s\") gave %s, expected %s (%llu)\n",
                 static_cast<int>(text.size()), text.data(), actual.c_str(),
                 expected.error.empty() ? "a value" : std::string(expected.error).c_str(),
                 static_cast<unsigned long long>(expected.value));
    // An abort is what libFuzzer records as a failing input.
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto actual = tarnwick::parseDelay(text);
    const Reading expected = reference(text);
    if (actual) {
        if (!expected.error.empty() || *actual != expected.value)
            disagree(text, std::to_string(*actual), expected);
    } else if (actual.error().message() != expected.error) {
        disagree(text, actual.error().message(), expected);
    }
    return 0;
}
