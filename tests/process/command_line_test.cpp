/*
 * Pins what the command line parser accepts, what it refuses and the exact wording of its
 * refusals. Most tests are tables: a ParseCase pairs an argument list with an Expected outcome,
 * and checkParse runs the list through parseArguments and compares whichever outcome the case
 * fills in. The functions for the delay, the operands, memory sizes and the usage, help and
 * version texts are also called directly. Commands that steer a window or show a state file carry
 * data Expected has no place for, so their accepted forms are checked in loops of their own. The
 * tests share constants and helpers but no mutable state, so their order does not matter.
 */
#include "process/command_line.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// These texts are compared in full, so a change of wording in the parser shows up as a failure
// here.
constexpr const char* InvalidDigit = "invalid digit found in string";
constexpr const char* TooLarge = "number too large to fit in target type";
constexpr const char* Empty = "cannot parse integer from empty string";

// One operand and its outcome: an engaged value means success, an empty one means refusal with the
// given message.
struct DelayCase {
    std::string text;
    std::optional<std::uint64_t> value;
    // Read only when value is empty, which is why the accepted cases can leave it null.
    const char* message;
};

TEST(ParseDelay, FollowsTheGrammar) {
    // Digits are judged from left to right, and the first fault decides the message. In
    // "1844674407370955161a" the 19 digits still fit in 64 bits, so the letter is what gets
    // reported. In "184467440737095516150" the first 20 digits are exactly the maximum,
    // 18446744073709551615, and the one after them overflows. A lone "+" is an invalid digit, not
    // an empty string, while the empty string has a message of its own.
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
    // The ASSERT macros sit directly in the test body, so the first case to fail one ends the test
    // and later cases do not run; the trace names the operand that did it.
    for (const auto& c : cases) {
        SCOPED_TRACE("operand \"" + c.text + "\"");
        auto delay = parseDelay(c.text);
        // Asks whether a value is expected, not whether it is nonzero: the case "0" holds an
        // engaged 0 and takes this branch.
        if (c.value) {
            ASSERT_TRUE(delay.has_value()) << delay.error().message();
            EXPECT_EQ(*delay, *c.value);
        } else {
            ASSERT_FALSE(delay.has_value());
            EXPECT_EQ(delay.error().message(), c.message);
        }
    }
}

// The name is printed exactly as passed in, directory part included, and the line ends in a
// newline.
TEST(UsageLine, NamesTheProgramAsInvoked) {
    EXPECT_EQ(usageLine("./bin/tarnwick"), "Usage: ./bin/tarnwick <source> <dest> <delay_secs>\n");
}

TEST(ReadOperands, RefusesTextThatIsNotUtf8) {
    // Three operands in the order source, destination, delay. The valid set comes first, to show
    // that the later refusal is due to the one changed byte.
    const char* good[] = {"a.log", "b.log", "5"};
    auto operands = readOperands(good);
    ASSERT_TRUE(operands.has_value());
    EXPECT_EQ(operands->destination, "b.log");

    // The byte 0xFF cannot occur anywhere in UTF-8. The message names the operand by its
    // placeholder from the usage line and does not echo the text.
    const char* bad[] = {"a.log", "b\xff.log", "5"};
    auto refused = readOperands(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "operand <dest> is not valid UTF-8");
}

// ---- parseCommandLine ----------------------------------------------------------------------

// What a parse should give: the settings, another command, or an error message.
struct Expected {
    // Must stay the first member: a case written {relay(...)} fills it by position, while
    // {.command = ...} and {.error = ...} name theirs and leave the others at their defaults.
    std::optional<RelaySettings> settings{};
    // Only the kind of command is compared through this, not any data the command carries.
    std::optional<std::size_t> command{}; // variant index of a non-relay command
    // Empty means that no error is expected, so a refusal with an empty message cannot be
    // expressed here.
    std::string error{};
};

// Builds the expected settings. The defaults are what a command line without options must give, so
// a case spells out only what its options change, plus any parameters that come before those.
RelaySettings relay(std::string source, std::string destination, std::uint64_t delay,
                    FollowMode follow = FollowMode::descriptor,
                    std::optional<std::string> state = std::nullopt,
                    SourceEncoding encoding = SourceEncoding::utf8,
                    std::uint64_t memory = MaxQueuedBytes) {
    // Filled by position, so this order must match that of RelaySettings; swapping the two paths
    // would still compile.
    return {std::move(source),
            std::move(destination),
            delay,
            follow,
            std::move(state),
            encoding,
            memory};
}

// Positions of alternatives in the Command variant. They are plain numbers, so reordering the
// variant still compiles and must be followed here by hand.
constexpr std::size_t Help = 1;
constexpr std::size_t Version = 2;
constexpr std::size_t Usage = 3;

// In the tables the first inner braces are the argument list and the second the Expected, so {{},
// {.command = Usage}} is a run with no arguments at all.
struct ParseCase {
    std::vector<std::string> arguments; // after the program name
    Expected expected;
};

// The arguments after the program name, parsed as the process entry parses its own.
Result<Command> parseArguments(const std::vector<std::string>& arguments) {
    // Holds borrowed pointers into the caller's strings, so those must outlive the call. No
    // program name and no closing null are added: the vector's size alone gives the count, and an
    // empty list is a valid input.
    std::vector<const char*> argv;
    for (const auto& a : arguments)
        argv.push_back(a.c_str());
    return parseCommandLine(argv);
}

// Looks at the expected error first, then the command, then the settings, and stops at the first
// one filled in. A failed ASSERT returns from this function only, so the caller's loop goes on to
// the remaining cases.
void checkParse(const ParseCase& c) {
    // The brackets keep empty arguments and embedded spaces visible in the trace: "a b" and ""
    // appear as [a b] [].
    std::string shown;
    for (const auto& a : c.arguments)
        shown += "[" + a + "] ";
    SCOPED_TRACE("arguments " + shown);
    auto parsed = parseArguments(c.arguments);
    if (!c.expected.error.empty()) {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message(), c.expected.error);
        return;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    // Tests presence, then compares the index alone; what the alternative holds is not looked at.
    if (c.expected.command) {
        EXPECT_EQ(parsed->index(), *c.expected.command);
        return;
    }
    // Yields null when the parse gave another alternative, so the assertion below must come before
    // any use of the pointer.
    const auto* settings = std::get_if<RelaySettings>(&*parsed);
    ASSERT_NE(settings, nullptr) << "variant index " << parsed->index();
    // Reached only when the case has neither error nor command, so it must have settings; the
    // optional is dereferenced without a check.
    const RelaySettings& want = *c.expected.settings;
    // Compared one by one so that a failure names the setting. A field added to RelaySettings goes
    // untested until it gets a line here.
    EXPECT_EQ(settings->source, want.source);
    EXPECT_EQ(settings->destination, want.destination);
    EXPECT_EQ(settings->delaySecs, want.delaySecs);
    EXPECT_EQ(settings->follow, want.follow);
    EXPECT_EQ(settings->statePath, want.statePath);
    EXPECT_EQ(settings->encoding, want.encoding);
    EXPECT_EQ(settings->memoryBudget, want.memoryBudget);
}

TEST(ParseCommandLine, AcceptsOptionsInBothFormsBeforeTheOperands) {
    // Only the first "=" separates name from value: "--state==" gives the path "=", and "s=1"
    // passed as a separate argument stays whole. Of two "--" in a row, the first ends the options
    // and the second is already the source operand. 64M is 64 << 20, or 67108864 bytes.
    const std::vector<ParseCase> cases = {
        {{"a", "b", "5"}, {relay("a", "b", 5)}},
        {{"--follow=name", "a", "b", "+7"}, {relay("a", "b", 7, FollowMode::name)}},
        {{"--follow", "name", "a", "b", "1"}, {relay("a", "b", 1, FollowMode::name)}},
        {{"--follow=descriptor", "a", "b", "1"}, {relay("a", "b", 1)}},
        {{"--follow=name", "--state=/var/lib/t/state", "a", "b", "1"},
         {relay("a", "b", 1, FollowMode::name, "/var/lib/t/state")}},
        {{"--state", "s=1", "--follow=name", "a", "b", "1"},
         {relay("a", "b", 1, FollowMode::name, "s=1")}},
        {{"--follow=name", "--state==", "a", "b", "1"},
         {relay("a", "b", 1, FollowMode::name, "=")}},
        {{"--follow=name", "--state=-", "a", "b", "1"},
         {relay("a", "b", 1, FollowMode::name, "-")}},
        {{"--encoding=binary", "a", "b", "1"},
         {relay("a", "b", 1, FollowMode::descriptor, std::nullopt, SourceEncoding::binary)}},
        {{"--encoding", "utf-8", "a", "b", "1"}, {relay("a", "b", 1)}},
        {{"--encoding=binary", "--state", "st", "--follow", "name", "a", "b", "0"},
         {relay("a", "b", 0, FollowMode::name, "st", SourceEncoding::binary)}},
        {{"--memory=64M", "a", "b", "1"},
         {relay("a", "b", 1, FollowMode::descriptor, std::nullopt, SourceEncoding::utf8,
                64 << 20)}},
        // "--" ends the options, and so does the first operand.
        {{"--", "--follow=name", "b", "1"}, {relay("--follow=name", "b", 1)}},
        {{"--follow=name", "--", "--", "b", "1"}, {relay("--", "b", 1, FollowMode::name)}},
        {{"a", "--follow=name", "1"}, {relay("a", "--follow=name", 1)}},
        {{"-", "-x", "1"}, {relay("-", "-x", 1)}}, // one dash is no option
        {{"--help"}, {.command = Help}},
        {{"--version"}, {.command = Version}},
    };
    for (const auto& c : cases)
        checkParse(c);
}

TEST(ParseCommandLine, CountsOperandsAfterTheOptions) {
    // Anything but three operands gives the usage command, not an error. After "--" or a first
    // operand, "--help" is just an operand, so it counts towards the three and prints no help. "a
    // b --version" does have three, so its last one is read as the delay and fails on the dash.
    const std::vector<ParseCase> cases = {
        {{}, {.command = Usage}},
        {{"a", "b"}, {.command = Usage}},
        {{"a", "b", "1", "c"}, {.command = Usage}},
        {{"--follow=name", "a", "b"}, {.command = Usage}},
        {{"--state", "a", "b", "1"}, {.command = Usage}}, // "a" is the state file
        {{"--"}, {.command = Usage}},
        {{"--", "--help"}, {.command = Usage}},
        {{"a", "--help"}, {.command = Usage}},
        {{"a", "b", "--version"}, {.error = "invalid digit found in string"}},
    };
    for (const auto& c : cases)
        checkParse(c);
}

TEST(ParseCommandLine, NamesTheOptionItRefuses) {
    // Unprintable and invalid bytes are quoted as escapes, so a newline in an option shows up as
    // \x0a and the message stays on one line. A value given as a separate argument may not begin
    // with "--": "--state --follow=name" is a missing value, not a file of that name. Of two
    // options that must each be alone, the first is named. The one accepted case shows that a
    // non-ASCII path is fine as long as it is valid UTF-8.
    const std::vector<ParseCase> cases = {
        {{"--folow=name", "a", "b", "1"}, {.error = "unknown option --folow=name"}},
        {{"--follo", "name", "a", "b", "1"}, {.error = "unknown option --follo"}},
        {{"---follow=name", "a", "b", "1"}, {.error = "unknown option ---follow=name"}},
        {{"--FOLLOW=name", "a", "b", "1"}, {.error = "unknown option --FOLLOW=name"}},
        {{"--=x", "a", "b", "1"}, {.error = "unknown option --=x"}},
        {{"--bad\n\xff", "a", "b", "1"}, {.error = "unknown option --bad\\x0a\\xff"}},
        {{"--follow=x", "a", "b", "1"},
         {.error = "invalid value 'x' for --follow (expected descriptor or name)"}},
        {{"--follow=", "a", "b", "1"},
         {.error = "invalid value '' for --follow (expected descriptor or name)"}},
        {{"--follow=Name", "a", "b", "1"},
         {.error = "invalid value 'Name' for --follow (expected descriptor or name)"}},
        {{"--encoding", "utf8", "a", "b", "1"},
         {.error = "invalid value 'utf8' for --encoding (expected utf-8 or binary)"}},
        {{"--state=", "a", "b", "1"},
         {.error = "invalid value '' for --state (expected a file path)"}},
        {{"--state=s\xfe", "a", "b", "1"},
         {.error = "invalid value 's\\xfe' for --state (not valid UTF-8)"}},
        {{"--follow=name", "--state=\xc3\xa9t\xc3\xa9", "a", "b", "1"},
         {relay("a", "b", 1, FollowMode::name, "\xc3\xa9t\xc3\xa9")}},
        {{"--follow"}, {.error = "missing value for --follow"}},
        {{"--state", "--follow=name", "a", "b", "1"}, {.error = "missing value for --state"}},
        {{"--encoding", "--", "a", "b", "1"}, {.error = "missing value for --encoding"}},
        {{"--follow=name", "--follow=name", "a", "b", "1"},
         {.error = "option --follow given more than once"}},
        {{"--state=x", "--state", "y", "a", "b", "1"},
         {.error = "option --state given more than once"}},
        {{"--help", "x"}, {.error = "option --help must be the only argument"}},
        {{"--follow=name", "--version"}, {.error = "option --version must be the only argument"}},
        {{"--version", "--help"}, {.error = "option --version must be the only argument"}},
        {{"--help=yes"}, {.error = "option --help takes no value"}},
        // Options are checked before the operands are counted or read.
        {{"--follow=x"}, {.error = "invalid value 'x' for --follow (expected descriptor or name)"}},
        {{"--follow=name", "a\xff", "b", "1"}, {.error = "operand <source> is not valid UTF-8"}},
        {{"--follow=name", "a", "b", "1s"}, {.error = "invalid digit found in string"}},
    };
    for (const auto& c : cases)
        checkParse(c);
}

// Following the file opened at start-up, a run never learns which files came after it, so it
// could not record what a restart must resume: a state file is only kept following the name.
TEST(ParseCommandLine, RefusesAStateFileWithoutFollowingTheName) {
    // Taken from the constant, unlike the messages spelled out elsewhere in these tables, so
    // rewording it needs no edit here.
    const std::string refused = std::string(StateNeedsFollowByName);
    // The rule depends on the options together, not on their order: "--state s --follow
    // descriptor" is refused just like the reverse order, and the acceptance table has "--state"
    // ahead of "--follow=name" going through.
    const std::vector<ParseCase> cases = {
        {{"--state=s", "a", "b", "1"}, {.error = refused}},
        {{"--follow=descriptor", "--state=s", "a", "b", "1"}, {.error = refused}},
        {{"--state", "s", "--follow", "descriptor", "a", "b", "1"}, {.error = refused}},
        {{"--state=s", "--encoding=binary", "--memory=64M", "a", "b", "1"}, {.error = refused}},
        // Before the operands are read and the delay converted, after they are counted.
        {{"--state=s", "a\xff", "b", "1s"}, {.error = refused}},
        {{"--state=s", "a", "b"}, {.command = Usage}},
        // Each option's own faults are named first.
        {{"--state=s", "--follow=x", "a", "b", "1"},
         {.error = "invalid value 'x' for --follow (expected descriptor or name)"}},
        {{"--state=s", "--state=t", "a", "b", "1"},
         {.error = "option --state given more than once"}},
        {{"--follow=name", "--state=s", "--encoding=binary", "--memory=64M", "a", "b", "1"},
         {relay("a", "b", 1, FollowMode::name, "s", SourceEncoding::binary, 64 << 20)}},
    };
    for (const auto& c : cases)
        checkParse(c);
}

// --hold, --release and --discard take a run's state file, alone: they steer the run keeping it,
// not one started beside them.
TEST(ParseCommandLine, HoldReleaseAndDiscardTakeAStateFileAndMustBeAlone) {
    // Each action is tried with its value joined by "=" and as a separate argument. These cases
    // bypass checkParse because Expected cannot hold an action and its path.
    const std::vector<std::tuple<std::vector<std::string>, WindowAction, std::string>> accepted = {
        {{"--hold=/var/lib/tarnwick/x/state"}, WindowAction::hold, "/var/lib/tarnwick/x/state"},
        {{"--hold", "state"}, WindowAction::hold, "state"},
        {{"--release=state"}, WindowAction::release, "state"},
        {{"--release", "a b"}, WindowAction::release, "a b"},
        {{"--discard=state"}, WindowAction::discard, "state"},
        {{"--discard", "state"}, WindowAction::discard, "state"},
    };
    for (const auto& [arguments, action, path] : accepted) {
        SCOPED_TRACE(arguments.front());
        auto parsed = parseArguments(arguments);
        ASSERT_TRUE(parsed) << parsed.error().message();
        // The three options share one alternative, so the action has to be compared as well: a
        // mix-up of hold and release would pass a check of the type alone.
        const auto* control = std::get_if<ControlWindow>(&*parsed);
        ASSERT_NE(control, nullptr) << "variant index " << parsed->index();
        EXPECT_EQ(control->action, action);
        EXPECT_EQ(control->statePath, path);
    }
    // With "--state=s --hold=s" the message names --hold although it comes second, because --state
    // is not an option that must be alone. When both must be alone, as in "--release=s --hold=s",
    // the first is named.
    const std::vector<ParseCase> refused = {
        {{"--hold=s", "a", "b", "1"}, {.error = "option --hold must be the only argument"}},
        {{"--state=s", "--hold=s"}, {.error = "option --hold must be the only argument"}},
        {{"--release=s", "--hold=s"}, {.error = "option --release must be the only argument"}},
        {{"--hold"}, {.error = "missing value for --hold"}},
        {{"--release="}, {.error = "invalid value '' for --release (expected a file path)"}},
        {{"--discard=s", "a", "b", "1"}, {.error = "option --discard must be the only argument"}},
        {{"--hold=s", "--discard=s"}, {.error = "option --hold must be the only argument"}},
        {{"--discard"}, {.error = "missing value for --discard"}},
    };
    for (const auto& c : refused)
        checkParse(c);
}

TEST(ParseCommandLine, ShowStateTakesAPathAndMustBeAlone) {
    // The joined form takes whatever follows the "=", so "--show-state=--state" names a file
    // called "--state". As a separate argument such a value is refused, as the "--show-state
    // --help" case below shows.
    const std::vector<std::pair<std::vector<std::string>, std::string>> accepted = {
        {{"--show-state=/var/lib/tarnwick/x/state"}, "/var/lib/tarnwick/x/state"},
        {{"--show-state", "state"}, "state"},
        {{"--show-state", "a b"}, "a b"},
        {{"--show-state=--state"}, "--state"},
        {{"--show-state=\xc3\xa9t\xc3\xa9"}, "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& [arguments, path] : accepted) {
        SCOPED_TRACE(arguments.front());
        auto parsed = parseArguments(arguments);
        ASSERT_TRUE(parsed) << parsed.error().message();
        const auto* show = std::get_if<ShowState>(&*parsed);
        ASSERT_NE(show, nullptr) << "variant index " << parsed->index();
        EXPECT_EQ(show->path, path);
    }
    const std::string alone = "option --show-state must be the only argument";
    // Even a bare "--" after the option counts as another argument. A value missing altogether is
    // reported as missing, and an empty one after "=" as invalid.
    const std::vector<ParseCase> refused = {
        {{"--show-state=s", "a", "b", "1"}, {.error = alone}},
        {{"--show-state", "s", "a", "b", "1"}, {.error = alone}},
        {{"--show-state", "s", "--help"}, {.error = alone}},
        {{"--follow=name", "--show-state=s"}, {.error = alone}},
        {{"--state=s", "--show-state", "s"}, {.error = alone}},
        {{"--show-state=s", "--"}, {.error = alone}},
        {{"--show-state"}, {.error = "missing value for --show-state"}},
        {{"--show-state", "--help"}, {.error = "missing value for --show-state"}},
        {{"--show-state="}, {.error = "invalid value '' for --show-state (expected a file path)"}},
        {{"--show-state=s\xfe"},
         {.error = "invalid value 's\\xfe' for --show-state (not valid UTF-8)"}},
        // After the options end it is an operand like any other.
        {{"--", "--show-state=s", "b", "1"}, {relay("--show-state=s", "b", 1)}},
    };
    for (const auto& c : refused)
        checkParse(c);
}

// Sizes count in 1024s; anything else, or outside 64K to 1G, is no size.
TEST(ParseMemorySize, TakesDigitsAndOneSuffixWithinTheBounds) {
    // Both bounds are themselves accepted: 64K is 65536 bytes, and 1G, 1024M and 1048576K all come
    // to 1073741824. Just outside them, 65535 and 1025M are refused below. The shifts are done in
    // int, where 1 << 30 still fits; a higher bound would need a 64-bit literal.
    const std::pair<const char*, std::uint64_t> sizes[] = {
        {"64K", 64 << 10},  {"65536", 65536},      {"64M", 64 << 20},       {"1G", 1 << 30},
        {"1024M", 1 << 30}, {"1048576K", 1 << 30}, {"1073741824", 1 << 30},
    };
    for (const auto& [text, bytes] : sizes)
        EXPECT_EQ(parseMemorySize(text), bytes) << text;
    // Below the least, beyond the most (far beyond, without overflowing), and not sizes:
    // suffixes are capitals, as in the manual.
    for (const char* text : {"63K", "65535", "1025M", "2G", "99999999999G", "", "M", "64m", "64MB",
                             "64 M", "+64M", "-1", "0x10M"})
        EXPECT_EQ(parseMemorySize(text), std::nullopt) << text;
    // Follows one refused size through the whole parser, to check that the message quotes the
    // value as typed and states the accepted range.
    checkParse({{"--memory", "64k", "a", "b", "1"},
                {.error = "invalid value '64k' for --memory (expected a size from 64K to 1G, "
                          "such as 64M)"}});
}

// Each option must begin a line after two spaces and be followed by a space, so a mention in
// running text or a longer name with the same beginning does not count. The list is kept by hand:
// a new option is not checked until it is added.
TEST(HelpText, ListsEveryOptionAndTheUsage) {
    const std::string help = helpText("tarnwick");
    EXPECT_TRUE(help.starts_with("Usage: tarnwick [options] <source> <dest> <delay_secs>\n"));
    for (const char* option :
         {"--follow=descriptor|name", "--state=FILE", "--encoding=utf-8|binary", "--memory=SIZE",
          "--help", "--version", "--show-state=FILE", "--hold=FILE", "--release=FILE",
          "--discard=FILE"})
        EXPECT_NE(help.find("\n  " + std::string(option) + " "), std::string::npos) << option;
}

TEST(VersionLine, CarriesTheProjectVersion) {
    // The version is joined to its neighbours as adjacent string literals, so TARNWICK_VERSION
    // must expand to a quoted literal or this does not compile.
    EXPECT_EQ(versionLine(), "tarnwick " TARNWICK_VERSION "\n");
    // Finding no other character means the version consists of digits and dots; a suffix such as
    // "-rc1" would fail here.
    EXPECT_TRUE(std::string_view(TARNWICK_VERSION).find_first_not_of("0123456789.") ==
                std::string_view::npos);
}

} // namespace
} // namespace tarnwick
