#pragma once

#include "relay_error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick {

// "Usage: {program} <source> <dest> <delay_secs>\n"
std::string usageLine(std::string_view programName);

// An optional "+" and one or more ASCII digits, as an unsigned 64-bit count of seconds.
Result<std::uint64_t> parseDelay(std::string_view text);

// The operands as UTF-8 text; the first one that is not valid UTF-8 is reported by its name.
struct Operands {
    std::string source;
    std::string destination;
    std::string delay;
};
Result<Operands> readOperands(std::span<const char* const> operands);

} // namespace tarnwick
