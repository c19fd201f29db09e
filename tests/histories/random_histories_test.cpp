// Random histories against one oracle, through the real binary on tmpfs (histories/history.hpp
// for the events, histories/history_oracle.hpp for the oracle).
//
// TARNWICK_HISTORY_SEED=N replays one history (in every mode, or the one the filter picks);
// TARNWICK_HISTORIES=N runs that many per mode (the long run), or TARNWICK_HISTORY_SECONDS=N
// seconds of random seeds per mode. TARNWICK_HISTORY_ROTATION=create|create-compress|
// create-delaycompress|copytruncate|copytruncate-compress keeps to one kind of rotation;
// TARNWICK_HISTORY_WINDOW=0 leaves the operator's window commands out (the histories as they
// were before them, seed for seed), TARNWICK_HISTORY_WINDOW=holds leaves out only discards;
// TARNWICK_HISTORY_TRACE=1 prints each event; TARNWICK_HISTORY_FOLDER=/dev/shm/mine keeps the
// histories' folders there. A failing history prints its seed; the run prints how many histories it
// ran per minute, and ends after TARNWICK_HISTORY_FAILURES=N violated histories (3);
// TARNWICK_HISTORY_REPLAYS=N replays each violated one to tell a fault from a race.

#include "histories/history.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace tarnwick {
namespace {

using histories::History;
using histories::HistoryChoices;
using testing::Mode;

// Tells a variable that is not set from one set to 0, so each caller can give its own default with
// value_or or test for presence. Text that does not begin with a number reads as 0: strtoull
// reports no error here, and TARNWICK_HISTORY_SEED=abc replays seed 0.
std::optional<std::uint64_t> environmentNumber(const char* name) {
    const char* value = std::getenv(name);
    // An empty value counts as unset, so a script can pass the variable through without choosing
    // anything.
    if (!value || !*value)
        return std::nullopt;
    return std::strtoull(value, nullptr, 10);
}

// The modes that keep a state (all of them follow the name: --state alone is refused), the
// operator's first.
const std::vector<Mode>& modesWithState() {
    // Built at the first call and kept to the end of the program: callers hold references into it,
    // and History keeps its mode by reference.
    static const std::vector<Mode> modes = [] {
        std::vector<Mode> chosen;
        // The order of everyMode() is kept, because byNameWithState() takes the first of these as
        // the mode the fixed seeds run in.
        for (const auto& mode : testing::everyMode())
            if (mode.in(testing::WithState))
                chosen.push_back(mode);
        // Added last so that it does not become the first. It also means the list is never empty,
        // which front() relies on.
        chosen.push_back({"ByNameWithStateBinary", testing::ByNameWithStateMode, true, true, true});
        return chosen;
    }();
    return modes;
}

// The choices of the environment: TARNWICK_HISTORY_ROTATION and TARNWICK_HISTORY_WINDOW.
HistoryChoices chosenInTheEnvironment() {
    // A string_view must not be made from a null pointer, so an unset variable becomes the empty
    // text. That is neither "0" nor "holds", and leaves both the window commands and the discards
    // in.
    const std::string_view window =
        std::getenv("TARNWICK_HISTORY_WINDOW") ? std::getenv("TARNWICK_HISTORY_WINDOW") : "";
    // In the order of HistoryChoices: rotation, window, discards. "0" gives window false, "holds"
    // gives window true and discards false, anything else gives both true. An unset rotation stays
    // null, which means any kind.
    return {std::getenv("TARNWICK_HISTORY_ROTATION"), window != "0", window != "holds"};
}

// How to replay the history of `seed`.
std::string replay(std::uint64_t seed, const HistoryChoices& choices) {
    // The seed alone does not bring a history back: the choices decide which events are drawn, so
    // each one that differs from the default is named too. Seed 7 with rotation "create" and no
    // discards gives "TARNWICK_HISTORY_SEED=7 TARNWICK_HISTORY_ROTATION=create
    // TARNWICK_HISTORY_WINDOW=holds".
    std::string how = "TARNWICK_HISTORY_SEED=" + std::to_string(seed);
    if (choices.rotation)
        how += std::string(" TARNWICK_HISTORY_ROTATION=") + choices.rotation;
    // One variable carries both choices, so the window left out comes first: discards matter only
    // when there are window commands. This is the reverse of chosenInTheEnvironment(), and the two
    // must change together.
    if (!choices.window)
        how += " TARNWICK_HISTORY_WINDOW=0";
    else if (!choices.discards)
        how += " TARNWICK_HISTORY_WINDOW=holds";
    return how;
}

// Runs the history of `seed` in a fresh folder on tmpfs; its violations.
std::vector<std::string> runHistory(const Mode& mode, std::uint64_t seed,
                                    HistoryChoices choices = chosenInTheEnvironment()) {
    // TARNWICK_HISTORY_FOLDER: a folder on tmpfs of the run's own, so that runs beside it
    // that clear /dev/shm of their histories leave its histories alone.
    const char* parent = std::getenv("TARNWICK_HISTORY_FOLDER");
    // The six X's must stay at the very end: mkdtemp replaces them with characters that make the
    // name unique, so histories run side by side do not share a folder.
    std::string folder =
        std::string(parent && *parent ? parent : "/dev/shm") + "/tarnwick-history-XXXXXX";
    // mkdtemp writes the name into this buffer, so `pattern` names the real folder afterwards. It
    // points into `folder`, which must not be changed or go out of scope while `pattern` is used.
    char* pattern = folder.data();
    // A folder that cannot be made is returned as a violation, so the callers report it like any
    // other failure instead of taking the history for one that held.
    if (!::mkdtemp(pattern))
        return {"no folder for a history: " + folder};
    std::vector<std::string> violations;
    {
        // The inner scope destroys the History, with the log's descriptors and the tool's process
        // object it owns, before its folder is removed below.
        History history(mode, seed, pattern, choices);
        violations = history.run();
    }
    // Only the folder of a history that held is removed. A violated one stays for a look at its
    // files, and so does that of each violated replay: one violation confirmed by five replays
    // leaves six folders on tmpfs.
    if (violations.empty()) {
        // With an error code, a folder that cannot be removed does not throw, and a history that
        // held still counts as held.
        std::error_code ignored;
        std::filesystem::remove_all(pattern, ignored);
    } else {
        // Added only when there are violations already, since callers take an empty result to mean
        // that the history held.
        violations.push_back(std::string("kept: ") + pattern);
    }
    return violations;
}

// Holds no state of its own: each history gets its folder, log and tool from runHistory().
class RandomHistories : public ::testing::TestWithParam<Mode> {};

// Three ways through: a seed given replays that one history and returns; with no count and no
// duration the test is skipped; otherwise fresh seeds are drawn until the count, the time or the
// limit of failures is reached. Only this last way sorts races from failures.
TEST_P(RandomHistories, EveryLineOnceInOrderOrToldLost) {
    const Mode& mode = GetParam();
    // Looked at first, so a seed wins over a count or a duration set beside it. The history runs
    // once, and any violation fails the test, whatever TARNWICK_HISTORY_REPLAYS says.
    if (const auto seed = environmentNumber("TARNWICK_HISTORY_SEED")) {
        const auto violations = runHistory(mode, *seed);
        for (const auto& violation : violations)
            ADD_FAILURE() << "seed " << *seed << ": " << violation;
        return;
    }
    const auto count = environmentNumber("TARNWICK_HISTORIES");
    const auto asked = environmentNumber("TARNWICK_HISTORY_SECONDS");
    if (!count && !asked)
        GTEST_SKIP() << "a random run takes minutes: run it with TARNWICK_HISTORY_SECONDS=N or "
                        "TARNWICK_HISTORIES=N";
    const auto seconds = std::chrono::seconds(asked.value_or(20));
    // TARNWICK_HISTORY_FAILURES=N: how many violated histories end the run (3), more to measure
    // how often they happen.
    const std::uint64_t stopAfter = environmentNumber("TARNWICK_HISTORY_FAILURES").value_or(3);
    // TARNWICK_HISTORY_REPLAYS=N: a violated history is replayed N times, and fails the run only
    // if most replays violate too; one that does not is a race of timing, printed with its seed
    // but not failed (CI's short run, which must not fail on a race it cannot show).
    const std::uint64_t replays = environmentNumber("TARNWICK_HISTORY_REPLAYS").value_or(0);
    std::random_device entropy;
    const auto began = std::chrono::steady_clock::now();
    std::uint64_t ran = 0;
    std::uint64_t failed = 0;
    std::uint64_t races = 0;
    // A count wins over a duration when both are set. It is the presence of the count that is
    // tested, not its value, so a count of 0 runs nothing. The time is looked at only between
    // histories: one under way is finished, with its replays, even when that goes past the end.
    while (count ? ran < *count : std::chrono::steady_clock::now() - began < seconds) {
        // random_device gives 32 bits at a time, so two draws fill the seed. The first is widened
        // before the shift, because shifting a 32-bit value by 32 is undefined.
        const std::uint64_t seed = (std::uint64_t{entropy()} << 32) | entropy();
        const auto violations = runHistory(mode, seed);
        ++ran;
        if (violations.empty())
            continue;
        // All the violations of one history go into one message, so that one failure stands for
        // one history.
        std::string all;
        for (const auto& violation : violations)
            all += "\n  " + violation;
        // The same seed and the same choices of the environment draw the same events; only their
        // timing can differ from one replay to the next.
        std::uint64_t again = 0;
        for (std::uint64_t round = 0; round < replays; ++round)
            again += runHistory(mode, seed).empty() ? 0U : 1U;
        // More than half of the replays must violate for a failure. Of 4 replays, 2 violated make
        // a race (4 <= 4) and 3 a failure (6 > 4); of 5, it is 2 and 3. The test for replays above
        // 0 is needed: without it, 0 <= 0 would turn every violation into a race when none were
        // asked for.
        if (replays > 0 && 2 * again <= replays) {
            ++races;
            std::printf("a race, seen again in %llu of %llu replays: %s (%s):%s\n",
                        static_cast<unsigned long long>(again),
                        static_cast<unsigned long long>(replays),
                        replay(seed, chosenInTheEnvironment()).c_str(), mode.name, all.c_str());
            // A race skips the failure below and does not count toward `stopAfter`, so a run that
            // meets only races goes on to its count or its time.
            continue;
        }
        ++failed;
        ADD_FAILURE() << replay(seed, chosenInTheEnvironment()) << " (" << mode.name << "):" << all;
        // Leaves the loop only, so the totals below are still printed. A limit of 0 acts like 1,
        // as `failed` is at least 1 here.
        if (failed >= stopAfter)
            break;
    }
    // The time spent on replays is included, though they are not counted in `ran`: the rate
    // printed is lower when violated histories are replayed.
    const double minutes =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 60;
    // The violated number includes the races, so it can be above 0 in a test that passes. The
    // casts are there because std::uint64_t need not be the type that %llu expects.
    std::printf("%s: %llu histories, %llu violated, %.0f histories per minute\n", mode.name,
                static_cast<unsigned long long>(ran),
                static_cast<unsigned long long>(failed + races),
                static_cast<double>(ran) / minutes);
    // These are part of the violated number just printed, not in addition to it.
    if (races > 0)
        std::printf("%s: %llu of them races not seen again\n", mode.name,
                    static_cast<unsigned long long>(races));
}

// Histories the generator found a fault in: of the tool, or of the generator where it let a
// documented limit in (kept out since). A seed replays the events, not their timing, so a fault
// that needs a race shows in most replays, not all.
struct FixedSeed {
    // Handed to HistoryChoices as it is, so it must be a kind that ApplicationLog knows.
    const char* rotation; // none: drawn from the seed
    std::uint64_t seed;
    const char* fault;
    // False by default, unlike in HistoryChoices, so that the older entries replay without the
    // window. An entry must carry the flags it was found with, or its seed may give another
    // history. This one alone set to true means holds and releases without discards.
    bool window = false;   // found with the operator's window commands among the events
    bool discards = false; // and discards among them
};

// The one mode all the fixed seeds are replayed in, also those found in another.
const Mode& byNameWithState() {
    return modesWithState().front();
}

// Replays each seed once and reports every violation. ADD_FAILURE does not end the function, so
// one seed's violations do not keep the next from running.
void expectHeld(const std::vector<FixedSeed>& seeds) {
    for (const auto& fixed : seeds) {
        // Made from the entry and passed on explicitly, so that the rotation and window variables
        // of the environment do not change what a fixed seed replays.
        const HistoryChoices choices{fixed.rotation, fixed.window, fixed.discards};
        // Set before the run and in force to the end of this turn of the loop, so each violation
        // below is printed with the fault it was found for and the variables that replay it.
        SCOPED_TRACE(std::string(fixed.fault) + ", " + replay(fixed.seed, choices));
        for (const auto& violation : runHistory(byNameWithState(), fixed.seed, choices))
            ADD_FAILURE() << violation;
    }
}

// Each seed is a test of its own, so that a slow build (a sanitizer's) times each history alone.
const std::vector<FixedSeed>& fixedFaults() {
    // The order matters to the reader: "the same" points to the entries above it, so an entry is
    // not to be moved or removed alone. The pair of rotation and seed must be unique, as the
    // test's name is made of it.
    static const std::vector<FixedSeed> seeds = {
        {"create", 14063833795862140154ULL,
         "a line still written in the renamed file cut by the new file's first line"},
        {"create", 5079227766368235392ULL, "the same, the cut inside the line's number"},
        {"create-delaycompress", 1210116051630420374ULL, "the same, with delaycompress"},
        {"create-delaycompress", 6219543008194256187ULL,
         "a partial line relayed, its file rotated while running and its rest compressed away "
         "while stopped: the line is ended, and the rest's loss is told though the record knew "
         "of no more bytes"},
        {"create-delaycompress", 15369979516984896819ULL,
         "the same line's start in a destination moved away: the next one starts a line of its "
         "own"},
        {"create-delaycompress", 4137051175213275397ULL,
         "the same, nothing written to a destination since"},
        {"create", 1703911809935785944ULL,
         "files rotated while stopped, after an older record put back: relayed whole (the "
         "record keeps the time it was stored)"},
        {"create", 1543425444532458937ULL,
         "an older record put back that names no destination, the destination moved away"},
        {"create", 14456975577446202344ULL,
         "an older record put back, the destination truncated after batches it does not count"},
        {"create-delaycompress", 9350936496463276676ULL,
         "the file at the path at the last record, gone: its loss told with no size"},
        {"create-delaycompress", 1887065618695098338ULL,
         "the same after a rotation the record had not caught up with"},
        {"copytruncate", 3544540703825056781ULL, "copy-and-truncate, then writes at once"},
        {"copytruncate", 12906714798729434086ULL,
         "the same: a truncation outgrown before the tool looked"},
        {"create", 5451390413912300590ULL,
         "a restart resumed inside a partial line of a rotated file: the new file's lines were "
         "read before the line's rest"},
        {"create-delaycompress", 13810203624462166428ULL,
         "a line relayed all but its line feed, the destination truncated, the file compressed "
         "while stopped: the loss told, though nothing shows the line was cut"},
        {"create-delaycompress", 3173022629430412233ULL, "the same, another line"},
        {"create-delaycompress", 8392643335384143382ULL,
         "the same, the destination truncated and then moved away"},
        {"copytruncate", 2217281109724502921ULL,
         "copied and truncated while stopped, twice in one tick of the file times: the copies "
         "read in the order of their names"},
        {"copytruncate", 6944992814936362620ULL, "the same, three copies"},
        {"create", 15535395886709891629ULL, "a line's start relayed, its rest missing, untold"},
        {"create-delaycompress", 6917014079554897512ULL, "a line's rest relayed on its own"},
        {"create-compress", 7380881825868387652ULL, "a line cut by another's, inside its tag"},
        {"copytruncate", 165484401837873779ULL,
         "copied and truncated while stopped after a record of a line's first two bytes: the "
         "text written again began alike and was taken for the recorded one (the copy was read "
         "whole, the file at the path resumed inside its first line)"},
        {"create-compress", 13521885756321151500ULL,
         "rotated while running inside a line, the line ended in the old file and the new file's "
         "first line relayed, a stop before the next record, the old file compressed: the line's "
         "end, past the old file's recorded size, was taken for another writer's and the new "
         "file's line written twice (a race: not seen in 40 replays; "
         "RestartAfterTwoEvents.AGoneFileThatGrewAfterTheRecordDoesNotRepeatTheNextFiles makes it "
         "every time)"},
        {"create-delaycompress", 11072116688722392384ULL,
         "the generator's fault: a record kept right after a start was the last run's, older "
         "than the destination's truncation while stopped, and put back over it (a race: 1 of "
         "13 replays under load)"},
        {nullptr, 4308963184070549673ULL,
         "a run started held, a line's rest in the renamed file: the new file's first line was "
         "written inside it (the text read before the stop, claimed again, counts as inside a "
         "line until read in)",
         true},
        {"create", 12115755215513738179ULL, "the same, held over two rotations and restarts", true},
        {"create-compress", 4516099767769528681ULL,
         "a run started held ended a line whose rest was compressed away: its line feed was "
         "written while held",
         true},
        {"create-compress", 6076408799403155232ULL,
         "a hold, a rotation compressed at once, a stop: a line relayed all but its line feed, "
         "the line feed lost and told, the line ended by the restart (a race: 1 in 10 replays)",
         true},
        {"create-compress", 10943346151475935738ULL,
         "a run started held to end a line whose rest was gone, then a discard: the line feed "
         "went with what waited, and the line stayed open (a race: 1 in 3 replays)",
         true, true},
        {"copytruncate", 1399503212841177861ULL,
         "a discard took the rest of a line whose start was written, the log copied and "
         "truncated while stopped: the start ended by the restart's line feed",
         true, true},
        {"copytruncate", 3505090557441068373ULL,
         "copied and truncated while running when it held two bytes: an older copy that starts "
         "with the same two bytes was read on as its copy, its lines written twice",
         true, true},
        {"create-compress", 18377159415038905626ULL,
         "a run started held to end a line whose rest was gone, stopped before the release: the "
         "next start, whose record no longer named the gone file, left the line open (a race: 1 "
         "in 3 replays)",
         true, true},
        {"create", 16149715221720547732ULL,
         "a discard waited ten seconds for the run to read a new file held back by the renamed "
         "one's open line, a quiet no application leaves: the line's rest came after the run "
         "closed the renamed file",
         true, true},
        {"create", 15059588669425436173ULL, "the same, the start glued to the new file's line",
         true, true},
        {"create", 5761612360523412644ULL, "the same (found in --encoding=binary)", true, true},
        {"create", 221362575867611700ULL, "the same, lines lost untold", true, true},
        {"create-compress", 14393040949229081651ULL,
         "a discard took a line's start, its rest went to the renamed file, compressed at once, "
         "and the run stopped before reading it: the rest lost untold (the record now says that "
         "its file's text read ends inside a line)",
         true, true},
        {"create-delaycompress", 14094644329508846424ULL,
         "the same, the file compressed while stopped", true, true},
        {"create-delaycompress", 4926212378631859946ULL,
         "the oracle's fault: a discard took only the line feed of a line whose start was "
         "written, and the restart ended that start with a line feed of its own, the line whole "
         "again",
         true, true},
        {"copytruncate-compress", 3200716493821863204ULL,
         "an older record put back, which knew the log empty, under a batch whose copy was "
         "compressed at once: those lines, in no file now, told as another writer's (the "
         "compressed rotation made since the record shows the truncation)"},
        {nullptr, 8705544643574951639ULL,
         "copy-and-truncate while stopped, the copy compressed, the log written again: lines "
         "appended just before the stop, never read, lost untold (the record knew the file "
         "empty, so its first bytes could not show the truncation)",
         true},
        {"create-compress", 8050354697187086696ULL,
         "the oracle's fault: a discard took the rest of a line whose start was written and the "
         "start of the next; that line's rest, relayed right after the first start, read like "
         "the first line whole",
         true, true},
        {"copytruncate-compress", 18298064728282779031ULL,
         "the oracle's fault: a discard took the rest of a line whose start was written and the "
         "start of the next, both lines of one letter; the next line's rest, relayed after the "
         "first start, was taken for a restart's line feed",
         true, true},
        {"create-compress", 8282541502592435803ULL,
         "a partial line relayed, its file compressed away while stopped; the next file's first "
         "line's start discarded while held, the run stopped before the release: that line's "
         "rest was glued to the older start (found in --encoding=binary)",
         true, true},
        {"copytruncate-compress", 12102964815251256989ULL,
         "the oracle's fault: a start whose rest was discarded ended by a restart's line feed, "
         "the next line's rest, a lone line feed, on its own after it: taken for that rest twice",
         true, true},
        {"copytruncate-compress", 15307464682625927794ULL,
         "the oracle's fault: two lines' starts written one after the other, the rest of each "
         "discarded: the second start was not known for one",
         true, true},
        {"copytruncate-delaycompress", 9087189027813243107ULL, "the same, with delaycompress", true,
         true},
        {"copytruncate-compress", 15187135941747996933ULL,
         "the record knew only the log's first byte; copied, compressed and truncated while "
         "stopped, the log written again beginning with the same byte: taken for the recorded "
         "file, the copied line lost untold",
         true, true},
        {"create-delaycompress", 16741270374029741057ULL,
         "the oracle's fault: a discard took the rest of a line whose start was written, a later "
         "one the start of a line whose rest was its line feed alone; that line feed, relayed "
         "right after the first start, was taken for a restart's",
         true, true},
    };
    return seeds;
}

// A fixture apart from RandomHistories, so that the fixed seeds run without any variable set and
// can be filtered on their own.
class FixedHistoryFault : public ::testing::TestWithParam<FixedSeed> {};

// One replay decides, with no majority as in the random run, so a fault that needs a race can pass
// here by its timing.
TEST_P(FixedHistoryFault, StaysFixed) {
    expectHeld({GetParam()});
}

INSTANTIATE_TEST_SUITE_P(Seeds, FixedHistoryFault, ::testing::ValuesIn(fixedFaults()),
                         [](const auto& fixed) {
                             // Makes "create_3544540703825056781" of a rotation and its seed, or
                             // "any_4308963184070549673" when the rotation is null, which
                             // std::string must not be given.
                             std::string name =
                                 std::string(fixed.param.rotation ? fixed.param.rotation : "any") +
                                 "_" + std::to_string(fixed.param.seed);
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, and the rotations have hyphens: "create-delaycompress"
                             // becomes "create_delaycompress".
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The mode's name is used unchanged, so every mode needs a name of its own made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, RandomHistories, ::testing::ValuesIn(modesWithState()),
                         [](const auto& mode) { return std::string(mode.param.name); });

} // namespace
} // namespace tarnwick
