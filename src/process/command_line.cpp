/*
 * Turns the argument list into one Command or the first error found. parseCommandLine walks the
 * leading options, looks each up in optionTable, and either returns at once for those that stand
 * alone or lets applyOption store the value in a RelaySettings. What remains must be three
 * operands, which readOperands checks as text and parseDelay turns into seconds. The order of
 * these steps decides which error a user sees when several apply. The help and version texts are
 * built here as well, but printed elsewhere.
 */
#include "process/command_line.hpp"

#include "text/escape.hpp"
#include "text/messages.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

namespace tarnwick {

// Reads the number left to right in one of two loops, chosen by length, and stops at the first
// character that decides the outcome. Only one leading '+' is dropped, so "++5" and "-5" both fail
// as an invalid digit. A lone sign is refused up front, since "+" would otherwise become an empty
// text and pass as 0.
Result<std::uint64_t> parseDelay(std::string_view text) {
    if (text.empty())
        return failure(std::string(DelayEmpty));
    if (text == "+" || text == "-")
        return failure(std::string(DelayInvalidDigit));
    if (text.front() == '+')
        text.remove_prefix(1);

    std::uint64_t value = 0;
    // Sixteen decimal digits stay below 2^64, so short operands need no overflow checks.
    if (text.size() <= 16) {
        for (char c : text) {
            if (c < '0' || c > '9')
                return failure(std::string(DelayInvalidDigit));
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return value;
    }
    // Length alone does not mean too large: leading zeros may fill it, and "00000000000000000005"
    // is 5.
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        std::uint64_t scaled;
        // Overflow is tested before the digit, but a character that is no digit still gets the
        // invalid-digit message. In "99999999999999999999x" the twentieth 9 already overflows, so
        // the x is never reached and the answer is too large.
        if (__builtin_mul_overflow(value, 10U, &scaled))
            return failure(std::string(digit ? DelayTooLarge : DelayInvalidDigit));
        if (!digit)
            return failure(std::string(DelayInvalidDigit));
        // Catches the last step beyond 2^64 - 1: 18446744073709551615 is accepted, while for
        // ...616 the product ...610 still fits and adding 6 does not.
        if (__builtin_add_overflow(scaled, static_cast<std::uint64_t>(c - '0'), &value))
            return failure(std::string(DelayTooLarge));
    }
    return value;
}

// Takes a unit letter off the end, reads the rest as a plain count, and checks the range on the
// product. Letters are upper case only: "64k" keeps its k and fails the digit test.
std::optional<std::uint64_t> parseMemorySize(std::string_view text) {
    std::uint64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'K':
            unit = std::uint64_t{1} << 10;
            break;
        case 'M':
            unit = std::uint64_t{1} << 20;
            break;
        case 'G':
            unit = std::uint64_t{1} << 30;
            break;
        default:
            break;
        }
    }
    // A unit other than 1 means the last character was a unit letter. A bare "K" becomes empty
    // here and is refused below.
    if (unit != 1)
        text.remove_suffix(1);
    // Ten digits are more than any size up to the maximum needs, and cannot overflow.
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    std::uint64_t count = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        count = count * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Cannot wrap: ten digits stay below 2^34 and the largest unit is 2^30, so the product is
    // below 2^64. "64K" gives 65536, exactly the minimum; "63K" gives 64512 and is refused.
    const std::uint64_t bytes = count * unit;
    if (count > MaxQueuedBytes || bytes < MinMemoryBudget || bytes > MaxQueuedBytes)
        return std::nullopt;
    return bytes;
}

// Needs at least three operands, since it indexes them without a check; parseCommandLine tests the
// count before calling.
Result<Operands> readOperands(std::span<const char* const> operands) {
    static constexpr std::array names{"<source>", "<dest>", "<delay_secs>"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!isValidUtf8(operands[i]))
            return failure(operandNotUtf8(names[i]));
    }
    return Operands{operands[0], operands[1], operands[2]};
}

namespace {

// Says what to do with an option once its name has been matched. The values are not used as
// indexes, so their order is free.
enum class OptionId {
    follow,
    state,
    encoding,
    memory,
    help,
    version,
    showState,
    hold,
    release,
    discard
};

// One row of the table: takesValue decides whether parseCommandLine fetches a value or insists
// that the option stands alone.
struct OptionSpec {
    std::string_view name;
    OptionId id;
    bool takesValue;
};

// The row's position is also its index in the `seen` flags, which take their size from this table.
// A new option needs a row, a larger size and a case in applyOption.
constexpr std::array<OptionSpec, 10> optionTable{{
    {"--follow", OptionId::follow, true},
    {"--state", OptionId::state, true},
    {"--encoding", OptionId::encoding, true},
    {"--memory", OptionId::memory, true},
    {"--help", OptionId::help, false},
    {"--version", OptionId::version, false},
    {"--show-state", OptionId::showState, true},
    {"--hold", OptionId::hold, true},
    {"--release", OptionId::release, true},
    {"--discard", OptionId::discard, true},
}};

// A path given to --state, --show-state, --hold, --release or --discard.
[[nodiscard]] Result<std::string> filePathValue(std::string_view value, std::string_view option) {
    if (value.empty())
        return failure(invalidOptionValue("", option, "expected a file path"));
    // The raw value may hold bytes that are not text, so the message gets its printable form.
    if (!isValidUtf8(value))
        return failure(invalidOptionValue(printableArgument(value), option, "not valid UTF-8"));
    return std::string(value);
}

// Stores one option's value in `settings`, or leaves them as they were and returns the error.
// Words are compared exactly, so "UTF-8" is refused where "utf-8" is accepted.
[[nodiscard]] Result<void> applyOption(OptionId id, std::string_view value,
                                       RelaySettings& settings) {
    switch (id) {
    case OptionId::follow:
        if (value == "descriptor")
            settings.follow = FollowMode::descriptor;
        else if (value == "name")
            settings.follow = FollowMode::name;
        else
            return failure(invalidOptionValue(printableArgument(value), "--follow",
                                              "expected descriptor or name"));
        return {};
    case OptionId::encoding:
        if (value == "utf-8")
            settings.encoding = SourceEncoding::utf8;
        else if (value == "binary")
            settings.encoding = SourceEncoding::binary;
        else
            return failure(invalidOptionValue(printableArgument(value), "--encoding",
                                              "expected utf-8 or binary"));
        return {};
    case OptionId::memory: {
        auto budget = parseMemorySize(value);
        if (!budget)
            return failure(invalidOptionValue(printableArgument(value), "--memory",
                                              "expected a size from 64K to 1G, such as 64M"));
        settings.memoryBudget = *budget;
        return {};
    }
    case OptionId::state: {
        auto path = filePathValue(value, "--state");
        if (!path)
            return std::unexpected(std::move(path.error()));
        settings.statePath = std::move(*path);
        return {};
    }
    // These return from parseCommandLine before it calls this function. They are listed instead of
    // covered by a default, so a compiler can warn when a new OptionId has no case.
    case OptionId::help:
    case OptionId::version:
    case OptionId::showState:
    case OptionId::hold:
    case OptionId::release:
    case OptionId::discard:
        break;
    }
    return {};
}

} // namespace

// `next` is the first argument not yet used: it moves past each option and any separate value, and
// where the loop stops the operands begin. Standing-alone options return from inside the loop; the
// checks that need the whole line come after it.
Result<Command> parseCommandLine(std::span<const char* const> arguments) {
    RelaySettings settings;
    std::array<bool, optionTable.size()> seen{};
    std::size_t next = 0;
    while (next < arguments.size()) {
        const std::string_view argument = arguments[next];
        // A single dash does not make an option, so "-" or "-5" starts the operands.
        if (!argument.starts_with("--"))
            break;
        // Kept because `next` may move again for a separate value, and the stand-alone check below
        // needs to know where the option itself stood.
        const std::size_t position = next++;
        // The marker has already been counted as used, so a source whose name begins with "--" can
        // follow it.
        if (argument == "--")
            break;
        const std::size_t equals = argument.find('=');
        // Without '=' the length is npos and the name is the whole argument. The match is exact,
        // so a shortened option name is unknown.
        const std::string_view name = argument.substr(0, equals);
        const auto spec = std::ranges::find(optionTable, name, &OptionSpec::name);
        if (spec == optionTable.end())
            return failure(unknownOption(printableArgument(argument)));
        if (!spec->takesValue) {
            // Tested before the stand-alone rule: "--help=x" is told it takes no value, whatever
            // else is on the line.
            if (equals != std::string_view::npos)
                return failure(optionTakesNoValue(name));
            if (arguments.size() != 1)
                return failure(optionMustBeAlone(name));
            if (spec->id == OptionId::help)
                return ShowHelp{};
            return ShowVersion{};
        }
        // Flagged by table row, so "--state=a --state b" counts as a repeat although the two are
        // spelled differently.
        auto& given = seen[static_cast<std::size_t>(spec - optionTable.begin())];
        if (given)
            return failure(optionRepeated(name));
        given = true;
        std::string_view value;
        if (equals != std::string_view::npos) {
            // Only the first '=' divides: "--state=a=b" gives "a=b". "--state=" gives an empty
            // value, which counts as given and is left to the value's own check.
            value = argument.substr(equals + 1);
        } else {
            // A value that looks like an option is far more likely a forgotten one than a file
            // name; such a value can still be given as --name=value.
            if (next == arguments.size() || std::string_view(arguments[next]).starts_with("--"))
                return failure(optionValueMissing(name));
            value = arguments[next++];
        }
        if (spec->id == OptionId::showState || spec->id == OptionId::hold ||
            spec->id == OptionId::release || spec->id == OptionId::discard) {
            // Alone like --help, whether its value came in the same argument or the next.
            if (position != 0 || next != arguments.size())
                return failure(optionMustBeAlone(name));
            auto path = filePathValue(value, name);
            if (!path)
                return std::unexpected(std::move(path.error()));
            if (spec->id == OptionId::showState)
                return ShowState{std::move(*path)};
            const WindowAction action = spec->id == OptionId::hold      ? WindowAction::hold
                                        : spec->id == OptionId::release ? WindowAction::release
                                                                        : WindowAction::discard;
            return ControlWindow{action, std::move(*path)};
        }
        if (auto applied = applyOption(spec->id, value, settings); !applied)
            return std::unexpected(std::move(applied.error()));
    }

    const auto operandArguments = arguments.subspan(next);
    // A successful result, not a failure: the caller gets it as one of the Command alternatives.
    // It also guards the three fixed indexes in readOperands.
    if (operandArguments.size() != 3)
        return WrongOperandCount{};
    // Waits until every option is read, so --state may come before or after --follow=name.
    if (settings.statePath && settings.follow != FollowMode::name)
        return failure(std::string(StateNeedsFollowByName));
    auto operands = readOperands(operandArguments);
    if (!operands)
        return std::unexpected(std::move(operands.error()));
    // Last of the checks: a bad delay is reported only when the options and all three operands are
    // otherwise acceptable.
    auto delay = parseDelay(operands->delay);
    if (!delay)
        return std::unexpected(std::move(delay.error()));
    settings.source = std::move(operands->source);
    settings.destination = std::move(operands->destination);
    settings.delaySecs = *delay;
    return settings;
}

// The text is written by hand, apart from optionTable and the size limits, so a change to an
// option or a limit has to be made here too.
std::string helpText(std::string_view programName) {
    const std::string program(programName);
    std::string text = "Usage: " + program + " [options] <source> <dest> <delay_secs>\n";
    text += "       " + program + " --help | --version | --show-state=FILE\n";
    text += "       " + program + " --hold=FILE | --release=FILE | --discard=FILE\n";
    text += "Appends every line added to <source> to <dest>, <delay_secs> seconds after it was "
            "read.\n"
            "\n"
            "Options (before the operands; --name=value or --name value; -- ends them):\n"
            "  --follow=descriptor|name  follow the file opened at start (default) or the path\n"
            "  --state=FILE              with --follow=name: keep progress in FILE and resume\n"
            "                            from it on restart\n"
            "  --encoding=utf-8|binary   require UTF-8 text (default) or relay any bytes\n"
            "  --memory=SIZE             hold at most SIZE of waiting lines in memory (K, M, G;\n"
            "                            default and most 1G); the rest wait in the source\n"
            "  --help                    print this help and exit\n"
            "  --version                 print the version and exit\n"
            "  --show-state=FILE         print the record in state file FILE and exit\n"
            "  --hold=FILE               the run keeping state file FILE (its --state=FILE)\n"
            "                            writes nothing until released; reading goes on\n"
            "  --release=FILE            that run writes again, what fell due meanwhile at once\n"
            "  --discard=FILE            while held, that run drops what waits, never to write it\n"
            "\n"
            "See tarnwick(1) for timing, rotation, durability and exit statuses.\n";
    return text;
}

std::string versionLine() {
    // The version macro must expand to a string literal, since the three pieces are joined at
    // compile time.
    return "tarnwick " TARNWICK_VERSION "\n";
}

} // namespace tarnwick
