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

// How the source is followed: through the descriptor opened at start-up, or by its path
// (a file renamed away is read out, then the new file at the path is relayed).
enum class FollowMode { descriptor, name };
// utf8: text is checked and a character split by the writer is held back; binary: any bytes.
enum class SourceEncoding { utf8, binary };

// Everything the relay is told by the command line.
struct RelaySettings {
    std::string source;
    std::string destination;
    std::uint64_t delaySecs = 0;
    FollowMode follow = FollowMode::descriptor;
    std::optional<std::string> statePath; // --state: where progress is recorded
    SourceEncoding encoding = SourceEncoding::utf8;
};

} // namespace tarnwick
