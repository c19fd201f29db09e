#pragma once

#include "linux/relay_error.hpp"
#include "relay/relay_settings.hpp"
#include "text/messages.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick {

// The command line: `[options] <source> <dest> <delay_secs>`, `--help`, `--version`,
// `--show-state=FILE`, `--hold=FILE`, `--release=FILE` or `--discard=FILE`.
// Long options only, before the operands, as `--name=value` or `--name value`; `--` or the first
// argument that does not begin with `--` ends them. Parsing is pure: it opens and prints nothing.

// The usage line is usageLine() in messages.hpp.

// An optional "+" and one or more ASCII digits, as an unsigned 64-bit count of seconds.
[[nodiscard]] Result<std::uint64_t> parseDelay(std::string_view text);

// The smallest --memory: room for a few reads' bookkeeping and a line or two.
inline constexpr std::uint64_t MinMemoryBudget = std::uint64_t{64} << 10;
// A --memory value: digits with an optional K, M or G (1024, 1024², 1024³), from MinMemoryBudget
// to MaxQueuedBytes; nothing when it is not one.
[[nodiscard]] std::optional<std::uint64_t> parseMemorySize(std::string_view text);

// The operands as UTF-8 text; the first one that is not valid UTF-8 is reported by its name.
struct Operands {
    std::string source;
    std::string destination;
    std::string delay;
};
[[nodiscard]] Result<Operands> readOperands(std::span<const char* const> operands);

// What the command line asks for besides a relay.
struct ShowHelp {};
struct ShowVersion {};
struct WrongOperandCount {}; // answered with the usage line and status 1
// --show-state=FILE: the record in FILE, printed for a person.
struct ShowState {
    std::string path;
};
// --hold=FILE or --release=FILE: the writing of the run on state file FILE, held or resumed;
// --discard=FILE: what waits in that run, while held, is dropped.
enum class WindowAction { hold, release, discard };
struct ControlWindow {
    WindowAction action = WindowAction::hold;
    std::string statePath;
};
using Command =
    std::variant<RelaySettings, ShowHelp, ShowVersion, WrongOperandCount, ShowState, ControlWindow>;

// `arguments` excludes the program name. Checks run in the order the tool reports them: options
// (unknown, repeated, missing or bad values), operand count, options that do not go together
// (--state without --follow=name), UTF-8 operands, then the delay.
[[nodiscard]] Result<Command> parseCommandLine(std::span<const char* const> arguments);

// The answer to --help: the usage with every option, one line each.
std::string helpText(std::string_view programName);
// "tarnwick X.Y.Z\n"
std::string versionLine();

} // namespace tarnwick
