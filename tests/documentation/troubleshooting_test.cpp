// Every fixed text the tool can print has its place in the README's Troubleshooting section, as
// printed: each text of text/messages is rendered here with the placeholders the README shows
// (SOURCE, STATE, N, ...) and must appear there in backticks. Every name text/messages.hpp
// declares is either rendered here or listed with the reason it prints nothing of its own, so a
// new message without a row fails the test.

#include "support/documents.hpp"
#include "text/messages.hpp"

#include <cerrno>
#include <map>
#include <regex>
#include <set>

namespace tarnwick {
namespace {

using testing::codeSpans;
using testing::markdownSection;
using testing::projectFile;

// One rendering of one declared message. The name serves the check against the header, the text
// and placeholders the check against the README. Several rows may share a name, as the two forms
// of lostSourceNotice do, when a message has more than one form to document.
struct Printed {
    std::string name; // as declared in text/messages.hpp
    std::string text; // rendered; numbers in it are samples
    // Sample numbers and the placeholders the README shows for them.
    std::vector<std::pair<std::string, std::string>> placeholders = {};
};

// Renders a printf-style format from text/messages. The values pass through C varargs, which
// convert nothing to suit the format, so each must already have the type its conversion expects;
// that is why the rows write 9001L, 9002U and std::size_t{9003}.
std::string formatted(const char* format, auto... values) {
    char text[512];
    const int length = std::snprintf(text, sizeof text, format, values...);
    return std::string(text, static_cast<std::size_t>(std::max(length, 0)));
}

// The texts as the README shows them: every line of every rendering, samples replaced.
std::vector<Printed> printedTexts() {
    // Arguments that are strings can be given as the README's placeholder from the start and need
    // no replacing. Only numeric arguments need a sample that asShown later turns into a letter.
    const std::string state = "STATE";
    const std::vector<std::pair<std::string, std::string>> device = {{"9001", "D"}, {"9002", "I"}};
    // Joins a row's own samples to the shared ones. The first list is taken by value, so device
    // stays unchanged for the next row that uses it.
    const auto with = [](auto first, const auto& more) {
        first.insert(first.end(), more.begin(), more.end());
        return first;
    };
    // A new message gets a row here under its exact declared name, and a README entry for each
    // line it renders. Numbers without a placeholder, such as the 10 in holdNotTaken, must appear
    // in the README as they are. In the discardNotice row 9005 is not passed in: it is 18008 -
    // 9003, so N stands for the difference between B and A.
    return {
        {"DelayEmpty", std::string(DelayEmpty)},
        {"DelayInvalidDigit", std::string(DelayInvalidDigit)},
        {"DelayTooLarge", std::string(DelayTooLarge)},
        {"usageLine", usageLine("tarnwick")},
        {"operandNotUtf8", operandNotUtf8("<source>")},
        {"unknownOption", unknownOption("OPTION")},
        {"optionTakesNoValue", optionTakesNoValue("OPTION")},
        {"optionMustBeAlone", optionMustBeAlone("OPTION")},
        {"optionRepeated", optionRepeated("OPTION")},
        {"optionValueMissing", optionValueMissing("OPTION")},
        {"invalidOptionValue", invalidOptionValue("VALUE", "OPTION", "EXPECTED")},
        {"StateNeedsFollowByName", std::string(StateNeedsFollowByName)},
        {"InvalidUtf8", std::string(InvalidUtf8)},
        {"ShortWrite", std::string(ShortWrite)},
        {"truncationNotice", truncationNotice(9003, 9004), {{"9003", "N"}, {"9004", "M"}}},
        {"truncatedUnrelayedNotice", truncatedUnrelayedNotice("SOURCE", 9001, 9002, 9003),
         with(device, std::vector<std::pair<std::string, std::string>>{{"9003", "N"}})},
        {"waitingForSourceNotice", waitingForSourceNotice("SOURCE")},
        {"sourceUnreadableNotice", sourceUnreadableNotice("SOURCE", 10, osErrorText(EACCES))},
        {"sourceUnreadableNotice", sourceUnreadableNotice("SOURCE", 10, osErrorText(ELOOP))},
        {"pollingNotice", pollingNotice("SOURCE", 1)},
        {"SourceNotRegular", refusalMessage(SourceNotRegular, "...")},
        {"DestinationNotRegular", refusalMessage(DestinationNotRegular, "...")},
        {"DestinationIsSource", refusalMessage(DestinationIsSource, "...")},
        {"ForeignSymbolicLink", refusalMessage(ForeignSymbolicLink, "...")},
        {"destinationFolderMissing", destinationFolderMissing("DIR")},
        {"destinationFolderNotWritable", destinationFolderNotWritable("DIR", osErrorText(EACCES))},
        {"WatchLimitReached", watchErrorMessage(WatchLimitReached, {"..."})},
        {"NoPathFound", watchErrorMessage(NoPathFound, {"..."})},
        {"StateFileIsLink", stateFileMessage(state, StateFileIsLink)},
        {"StateFileNotRegular", stateFileMessage(state, StateFileNotRegular)},
        {"StateFileInUse", stateFileMessage(state, StateFileInUse)},
        {"StateFileForeignOwner", stateFileMessage(state, StateFileForeignOwner)},
        {"StateFileWritableByOthers", stateFileMessage(state, StateFileWritableByOthers)},
        {"StateFolderUntrusted", stateFileMessage(state, StateFolderUntrusted)},
        {"StateFileBadLayout", stateFileMessage(state, StateFileBadLayout)},
        {"StateFileBadChecksum", stateFileMessage(state, StateFileBadChecksum)},
        {"stateFileFailure", stateFileFailure(state, osErrorText(ENOENT))},
        {"stateFileUnknownVersion",
         stateFileMessage(state, stateFileUnknownVersion(9003)),
         {{"9003", "N"}}},
        {"stateFileOtherSource", stateFileMessage(state, stateFileOtherSource("A", "B"))},
        {"tooManyRecordedSources", tooManyRecordedSources(9003), {{"9003", "N"}}},
        {"sourcePathTooLong", sourcePathTooLong("SOURCE")},
        // Both forms: with and without the bytes known lost.
        {"lostSourceNotice", lostSourceNotice("SOURCE", 9001, 9002, 9003),
         with(device, std::vector<std::pair<std::string, std::string>>{{"9003", "N"}})},
        {"lostSourceNotice", lostSourceNotice("SOURCE", 9001, 9002, 9003, 9005),
         with(device,
              std::vector<std::pair<std::string, std::string>>{{"9003", "N"}, {"9005", "B"}})},
        {"unexpectedGrowthNotice", unexpectedGrowthNotice("DEST", 9003), {{"9003", "N"}}},
        {"crashDebrisNotice",
         crashDebrisNotice("DEST", 9003, 9004),
         {{"9003", "N"}, {"9004", "M"}}},
        {"holdFileFailure", holdFileFailure("STATE.hold", osErrorText(EACCES))},
        {"holdFileUntrusted", holdFileUntrusted("STATE.hold")},
        {"untrustedHoldNotice", untrustedHoldNotice("STATE.hold")},
        {"holdNotTaken", holdNotTaken(state, 10)},
        {"releaseNotTaken", releaseNotTaken(state, 10)},
        {"holdTakenLine", holdTakenLine(state)},
        {"holdKeptLine", holdKeptLine(state)},
        {"releasedLine", releasedLine(state)},
        {"releasedIdleLine", releasedIdleLine(state)},
        {"notHeldLine", notHeldLine(state)},
        {"discardNotHeld", discardNotHeld(state)},
        {"discardWithoutRun", discardWithoutRun(state)},
        {"discardNotTaken", discardNotTaken(state, 10)},
        {"discardedLine", discardedLine(state)},
        {"discardNotice", discardNotice("SOURCE", {{9001, 9002, 9003, 18008}}),
         with(device, std::vector<std::pair<std::string, std::string>>{{"9003", "A"},
                                                                       {"18008", "B"},
                                                                       {"9005", "N"}})},
        // The report of an internal fault, with one reason of each kind.
        {"FatalStopFormat",
         formatted(FatalStopFormat, "NAME", 9001L, "FILE", 9002U, 0, ""),
         {{"9001", "ID"}, {"9002", "LINE"}}},
        {"BacktraceHintFormat", formatted(BacktraceHintFormat, "TARNWICK_BACKTRACE")},
        {"BacktraceHeading", std::string(BacktraceHeading)},
        {"AllocationFailedFormat",
         formatted(AllocationFailedFormat, std::size_t{9003}),
         {{"9003", "N"}}},
        {"threadSpawnFailure", threadSpawnFailure(EAGAIN)},
        {"RuntimeBuildFailed", std::string(RuntimeBuildFailed) + osErrorDetail(EMFILE)},
        // What an operator meets most: a missing file, rights, a link at the source's path.
        {"osErrorText", osErrorText(ENOENT)},
        {"osErrorText", osErrorText(EACCES)},
        {"osErrorText", osErrorText(ELOOP)},
        {"osErrorText", osErrorText(ENOSPC)},
        {"osErrorText", osErrorText(EMFILE)},
        {"osErrorText", osErrorText(EROFS)},
        {"osErrorText", osErrorText(EISDIR)},
    };
}

// Names that print nothing of their own, and why; each is covered through the texts above or is
// documented where its output goes.
const std::map<std::string, std::string> NotPrintedAlone = {
    {"ErrorPrefix", "begins every failure report: the table's texts come after it"},
    {"errorDescription", "the system's text, inside osErrorText and the reports above"},
    {"osErrorDetail", "part of an internal fault's reason (RuntimeBuildFailed)"},
    {"refusalMessage", "puts a path after the refusals above"},
    {"watchErrorMessage", "puts paths after the watch errors above"},
    {"stateFileMessage", "puts the state file's path before the details above"},
    {"NotifyReady", "sent to systemd, not printed (README: Its status)"},
    {"NotifyStopping", "sent to systemd, not printed (README: Its status)"},
    {"NotifyStatusPrefix", "sent to systemd, not printed (README: Its status)"},
    {"serviceStatus", "sent to systemd, not printed (README: Its status)"},
    {"byteAmount", "a figure inside the status line"},
    {"heldServiceStatus", "sent to systemd, not printed (README: Its status)"},
    {"shownHeldSince", "--show-state's listing on standard output (README: Usage)"},
    {"ShownHeldNotTaken", "--show-state's listing on standard output (README: Usage)"},
    {"shownStateFile", "--show-state's listing on standard output (README: Usage)"},
    {"shownStoredAt", "--show-state's listing on standard output (README: Usage)"},
    {"ShownTimeFormat", "--show-state's listing on standard output (README: Usage)"},
    {"shownSequence", "--show-state's listing on standard output (README: Usage)"},
    {"shownOwner", "--show-state's listing on standard output (README: Usage)"},
    {"shownNowAt", "--show-state's listing on standard output (README: Usage)"},
    {"ShownNowGone", "--show-state's listing on standard output (README: Usage)"},
    {"ShownLineLeftOpen", "--show-state's listing on standard output (README: Usage)"},
    {"shownNowUnknown", "--show-state's listing on standard output (README: Usage)"},
    {"shownSourcePath", "--show-state's listing on standard output (README: Usage)"},
    {"shownSourceCount", "--show-state's listing on standard output (README: Usage)"},
    {"shownSourceFile", "--show-state's listing on standard output (README: Usage)"},
    {"shownDestination", "--show-state's listing on standard output (README: Usage)"},
    {"ShownNoDestination", "--show-state's listing on standard output (README: Usage)"},
};

// Every name text/messages.hpp declares at namespace level: constants and functions.
std::set<std::string> declaredNames() {
    // The header is read as text, because the program cannot list its own declarations. This is
    // what lets a message added there be noticed without anyone registering it here.
    const std::string header = projectFile("src/text/messages.hpp");
    // Applied to one line at a time and anchored at its start, so indented lines and continuation
    // lines do not match. It takes an inline constexpr of a simple type or pointer, or a function
    // returning std::string or std::string_view; a line beginning `std::string usageLine(` yields
    // usageLine. A message declared in another shape is not collected unless the pattern is
    // widened.
    static const std::regex declaration(
        R"(^(?:inline constexpr (?:const )?[\w:]+\*? |std::string(?:_view)? )(\w+)(?: =|\())");
    // Being a set, it holds an overloaded function once, however many declarations it has.
    std::set<std::string> names;
    std::istringstream lines(header);
    for (std::string line; std::getline(lines, line);) {
        std::smatch found;
        if (std::regex_search(line, found, declaration))
            names.insert(found[1]);
    }
    return names;
}

// Replaces every occurrence of each sample, in the order listed, across all lines of the text:
// with 9003 for N and 9004 for M, "9003 of 9004" would become "N of M". The search restarts from
// the beginning after each replacement, so a placeholder must never contain its own sample, or the
// loop would not end.
std::string asShown(const Printed& printed) {
    std::string text = printed.text;
    for (const auto& [sample, placeholder] : printed.placeholders)
        for (std::size_t at = text.find(sample); at != std::string::npos; at = text.find(sample))
            text.replace(at, sample.size(), placeholder);
    return text;
}

// Checks both directions: a declared name must be rendered or excused, and a rendered or excused
// name must still be declared. Renaming a message therefore fails twice, once for the new name and
// once for the old.
TEST(Troubleshooting, EveryDeclaredTextIsRenderedOrSaysWhyNot) {
    const auto declared = declaredNames();
    // Stops at once if the header yielded too few names. With an empty set the first loop below
    // would pass without checking anything, and the other two would report every name as no longer
    // declared.
    ASSERT_GT(declared.size(), 20u) << "text/messages.hpp was not read as expected";
    // Rows that share a name, such as the seven for osErrorText, count once here; this test asks
    // only whether a name is rendered at all.
    std::set<std::string> covered;
    for (const auto& printed : printedTexts())
        covered.insert(printed.name);
    // EXPECT rather than ASSERT, so one run lists all the names that need attention.
    for (const auto& name : declared)
        EXPECT_TRUE(covered.contains(name) || NotPrintedAlone.contains(name))
            << name << " is new in text/messages.hpp: give it a row in the README's "
            << "Troubleshooting section and render it here";
    // Catches rows left behind when a declaration is removed or renamed, or moves to a form the
    // pattern in declaredNames does not match.
    for (const auto& name : covered)
        EXPECT_TRUE(declared.contains(name)) << name << " is no longer declared";
    // The same for the excuses. The reason itself is not checked; it is there for whoever reads
    // the map.
    for (const auto& [name, why] : NotPrintedAlone)
        EXPECT_TRUE(declared.contains(name)) << name << " is no longer declared";
}

// Compares rendered lines with the README's code spans, so changing a message's wording means
// changing the README in the same step.
TEST(Troubleshooting, EveryPrintedTextHasItsPlaceInTheReadme) {
    const std::string section = markdownSection(projectFile("README.md"), "## Troubleshooting");
    // An empty section would otherwise fail once for each printed line; this gives a single
    // failure instead.
    ASSERT_FALSE(section.empty());
    const auto spans = codeSpans(section);
    // Membership in the set means the whole span equals the whole line. A span that holds only
    // part of a message, or a message with extra words around it, does not count.
    const std::set<std::string> shown(spans.begin(), spans.end());
    for (const auto& printed : printedTexts()) {
        // A text of several lines needs one span for each, since lines are looked up singly.
        // Samples are replaced before the split, so the lookup uses the README's placeholders.
        std::istringstream lines(asShown(printed));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) {
                // The line arrives without its line feed, so a text ending in one needs no special
                // care. Blank lines are skipped above, as they have nothing to document. The
                // message names the row and the exact line to put in the README.
                EXPECT_TRUE(shown.contains(line))
                    << printed.name << ": the Troubleshooting section has no `" << line << "`";
            }
    }
}

} // namespace
} // namespace tarnwick
