// The real tool with file calls made to fail under it (see fault_injector.hpp), in every mode: a
// hard failure ends it with one report line and status 1, leaving the destination a prefix of
// what was appended and never retrying a failed fdatasync; interrupted and short calls change
// nothing. With a state file, its own calls fail too, and a restart after a hard failure must
// complete the copy exactly.

#include "fault_injection/fault_injector.hpp"
#include "state/state_file.hpp"
#include "support/tool_modes.hpp"
#include "support/tool_process.hpp"

#include <memory>
#include <sstream>

namespace tarnwick {
namespace {

using testing::appendFile;
using testing::eventually;
using testing::exists;
using testing::exitedWith;
using testing::readFile;
using testing::readsAtTheEnd;
using testing::ToolProcess;
using testing::writeFile;

using testing::Mode;

// Which files a fault is aimed at, as the text their paths hold.
constexpr std::string_view Source = "app.log";
constexpr std::string_view Destination = "delayed.log";
constexpr std::string_view DestinationFolder = "out.d"; // and the destination in it
constexpr std::string_view StateFile = "tool.state";    // and its temporary file at creation
constexpr std::string_view StateFolder = "state.d";     // and the state file in it

constexpr std::string_view IoError = "Input/output error (os error 5)";
constexpr std::string_view NoSpace = "No space left on device (os error 28)";
// A report about the state file; {state} stands for its quoted path.
constexpr std::string_view StateIoError = "state file {state}: Input/output error (os error 5)";
constexpr std::string_view StateNoSpace =
    "state file {state}: No space left on device (os error 28)";

// Where a case's outcome is not the one its row gives, and why.
struct InModes {
    unsigned modes;
    std::string_view report; // empty: the destination must end up an exact copy
    std::string_view why;
    bool made = true; // false: these modes never make the call, so nothing fails
};

// A fault the tool mishandles in some modes today: the case is kept, and skipped there.
struct KnownFault {
    unsigned modes;
    std::string_view what;
};

struct FaultCase {
    std::string name;
    std::string call;
    std::string error;
    std::string_view path;
    std::uint64_t nth = 1;
    bool repeat = false;
    std::string_view report = {}; // empty: the destination must end up an exact copy
    bool large = false;           // begin with one append of a few MiB
    std::vector<std::string> settings = {};
    unsigned modes = testing::EveryMode; // the modes it runs in
    // The faulted run resumes from the record a first, clean run left behind one batch, as a
    // crash between a batch and its record leaves it.
    bool restart = false;
    std::vector<InModes> differs = {};
    std::vector<KnownFault> known = {};
};

struct Combination {
    Mode mode;
    FaultCase fault;
};

std::ostream& operator<<(std::ostream& out, const Combination& c) {
    return out << c.mode.name << " " << c.fault.name;
}

// What a case must come to in a mode.
struct Expected {
    std::string_view report = {};
    bool made = true;
    std::string_view knownFault = {};
};

Expected expectedIn(const FaultCase& fault, const Mode& mode) {
    Expected expected{.report = fault.report};
    for (const auto& differs : fault.differs)
        if (mode.in(differs.modes))
            expected = {.report = differs.report, .made = differs.made};
    for (const auto& known : fault.known)
        if (mode.in(known.modes))
            expected.knownFault = known.what;
    return expected;
}

struct Append {
    std::string bytes;
    bool complete; // ends on a whole character, so the destination can catch up with it
};

std::vector<Append> appends(bool large) {
    std::vector<Append> rounds;
    if (large) {
        std::string lines;
        for (int i = 0; lines.size() < (std::size_t{3} << 20) + 12345; ++i)
            lines += "line " + std::to_string(i) + " " +
                     std::string(80, static_cast<char>('a' + i % 26)) + "\n";
        rounds.push_back({lines, true});
    }
    for (Append round : std::vector<Append>{
             {"first line\n", true},
             {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\n", true},
             {"no line feed yet", true},
             {" now finished\r\n", true},
             {"several\nlines\nin\none\nwrite\n", true},
             {std::string(20000, 'x') + "\n", true},
             {"split \xe2\x9c", false},
             {"\x93 character\n", true},
             {"last line\n", true},
         })
        rounds.push_back(std::move(round));
    return rounds;
}

// The first fdatasync, by line of the log, made after one that failed other than by EINTR.
std::string syncAfterFailedSync(const std::string& log) {
    std::istringstream lines(log);
    bool failed = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string call;
        int fd, matched, result, error;
        if (!(fields >> call >> fd >> matched >> result >> error) || call != "fdatasync")
            continue;
        if (failed)
            return line;
        failed = result < 0 && error != EINTR;
    }
    return "";
}

// The libraries loaded ahead of the tool's own: a sanitizer's runtime first, if any, then the
// injector.
std::vector<std::string> preloaded() {
    std::vector<std::string> libraries;
    std::istringstream list(TARNWICK_FAULT_PRELOAD);
    for (std::string library; std::getline(list, library, ':');)
        libraries.push_back(library);
    return libraries;
}

using testing::sizeOf;

class FaultInjection : public testing::TempDir, public ::testing::WithParamInterface<Combination> {
  protected:
    void SetUp() override {
        const auto libraries = preloaded();
        for (std::size_t i = 0; i + 1 < libraries.size(); ++i)
            if (!std::filesystem::exists(libraries[i]))
                GTEST_SKIP() << "the sanitizer's runtime " << libraries[i] << " cannot be found";
        TempDir::SetUp();
        source = path("app.log");
        ASSERT_EQ(::mkdir(path("out.d").c_str(), 0755), 0);
        destination = path("out.d/delayed.log");
        ASSERT_EQ(::mkdir(path("state.d").c_str(), 0700), 0);
        state = path("state.d/tool.state");
        log = path("faults.log");
        writeFile(source, "present at start-up\n"); // never relayed
    }

    std::vector<std::string> arguments() const {
        auto arguments = GetParam().mode.options(state);
        arguments.insert(arguments.end(), {source, destination, "0"});
        return arguments;
    }

    // The tool in the case's mode, under the fault when one is given, once it follows the
    // source (or has ended).
    std::unique_ptr<ToolProcess> start(const FaultCase* fault) {
        using namespace fault;
        auto setting = [](std::string_view name, std::string_view value) {
            return std::string(name) + "=" + std::string(value);
        };
        ToolProcess::Options options;
        if (fault) {
            options.environment = {
                "LD_PRELOAD=" TARNWICK_FAULT_PRELOAD,
                setting(CallSetting, fault->call),
                setting(ErrorSetting, fault->error),
                setting(NthSetting, std::to_string(fault->nth)),
                setting(RepeatSetting, fault->repeat ? "1" : "0"),
                setting(PathSetting, fault->path),
                setting(LogSetting, log),
            };
            for (const auto& extra : fault->settings)
                options.environment.push_back(extra);
        }
        auto tool = std::make_unique<ToolProcess>(arguments(), path("stderr.txt"), options);
        EXPECT_TRUE(eventually([&] {
            return !tool->running() || readsAtTheEnd(tool->pid(), source);
        })) << tool->standardError();
        return tool;
    }

    std::string report(std::string_view text) const {
        std::string line(text);
        if (const auto at = line.find("{state}"); at != std::string::npos)
            line.replace(at, 7, "\"" + state + "\"");
        return "Error: " + line + "\n";
    }

    // A first run without faults relays two lines and is stopped once they are recorded; the
    // record is then set back by the second line, as if the run had died between that batch
    // and its record, so the next start must compare the destination with the source.
    void runCleanThenLoseTheLastRecord(std::string& appended) {
        auto tool = start(nullptr);
        ASSERT_TRUE(tool->running()) << tool->standardError();
        const std::string first = "before the restart\n";
        const std::string second = "recorded late\n";
        for (const std::string& line : {first, second}) {
            appendFile(source, line);
            appended += line;
            ASSERT_TRUE(eventually([&] { return readFile(destination) == appended; }))
                << tool->standardError();
        }
        ASSERT_TRUE(eventually([&] {
            auto loaded = StateFile::read(state);
            return loaded && loaded->record.destination &&
                   loaded->record.destination->size == sizeOf(destination);
        }));
        tool->signal(SIGTERM);
        ASSERT_TRUE(tool->wait().has_value());
        auto loaded = StateFile::open(state, source);
        ASSERT_TRUE(loaded && loaded->has_value());
        StateRecord record = (*loaded)->record;
        ASSERT_FALSE(record.sources.empty());
        ASSERT_TRUE(record.destination);
        ASSERT_GE(record.sources.back().offset, second.size());
        record.sources.back().offset -= second.size();
        record.destination->size -= second.size();
        ASSERT_TRUE((*loaded)->file.store(record));
    }

    // After a hard failure with a state file, a restart without faults must bring the
    // destination to exactly what was appended, the rounds not yet appended included: nothing
    // acknowledged is lost and nothing is written twice.
    void restartCompletesTheCopy(const std::vector<Append>& rounds, std::size_t done,
                                 std::string appended) {
        if (!exists(state))
            return; // the failed run recorded nothing, so a restart is a fresh start
        auto tool = start(nullptr);
        ASSERT_TRUE(tool->running()) << tool->standardError();
        for (std::size_t i = done; i < rounds.size(); ++i) {
            appendFile(source, rounds[i].bytes);
            appended += rounds[i].bytes;
        }
        eventually([&] { return readFile(destination) == appended; });
        const std::string copied = readFile(destination);
        EXPECT_EQ(copied.size(), appended.size()) << "after a restart without faults";
        EXPECT_TRUE(copied == appended)
            << "after a restart without faults the destination differs from what was appended; "
            << tool->standardError();
        EXPECT_TRUE(tool->running()) << tool->standardError();
    }

    std::string source;
    std::string destination;
    std::string state;
    std::string log;
};

TEST_P(FaultInjection, HardFailuresEndWithOneReportAndSoftOnesChangeNothing) {
    const auto& [mode, fault] = GetParam();
    const Expected expected = expectedIn(fault, mode);
    if (!expected.knownFault.empty())
        GTEST_SKIP() << "known fault: " << expected.knownFault;
    std::string appended;
    if (fault.restart) {
        ASSERT_NO_FATAL_FAILURE(runCleanThenLoseTheLastRecord(appended));
    }
    auto tool = start(&fault);
    const auto rounds = appends(fault.large);
    std::size_t done = 0;
    for (; done < rounds.size() && tool->running(); ++done) {
        appendFile(source, rounds[done].bytes);
        appended += rounds[done].bytes;
        if (rounds[done].complete)
            eventually([&] { return !tool->running() || readFile(destination) == appended; });
    }

    const std::string copied = readFile(destination);
    if (expected.report.empty()) {
        EXPECT_EQ(copied.size(), appended.size());
        EXPECT_TRUE(copied == appended) << "the destination differs from what was appended";
        EXPECT_TRUE(tool->running());
        EXPECT_EQ(tool->standardError(), "");
    } else {
        const auto status = tool->wait();
        ASSERT_TRUE(status.has_value()) << "the tool went on after the fault";
        EXPECT_TRUE(exitedWith(status, 1)) << *status;
        EXPECT_EQ(tool->standardError(), report(expected.report));
        EXPECT_TRUE(appended.starts_with(copied))
            << "the destination (" << copied.size() << " bytes) is no prefix of the "
            << appended.size() << " bytes appended";
    }
    const std::string faults = readFile(log);
    if (expected.made)
        EXPECT_NE(faults.find("injected " + fault.call), std::string::npos)
            << "the fault was never made";
    else
        EXPECT_EQ(faults.find("injected "), std::string::npos)
            << "a call this mode should not make was made";
    EXPECT_EQ(syncAfterFailedSync(faults), "") << faults;
    if (mode.state && !expected.report.empty()) {
        tool.reset();
        restartCompletesTheCopy(rounds, done, appended);
    }
}

const FaultCase cases[] = {
    // Hard failures on the destination, in the first batch and in later ones.
    {"DestinationOpenEio", "open", "EIO", Destination, 1, false, IoError},
    {"DestinationOpenEnospcLater", "open", "ENOSPC", Destination, 3, false, NoSpace},
    {"DestinationWriteEio", "write", "EIO", Destination, 1, false, IoError},
    {"DestinationWriteEnospcLater", "write", "ENOSPC", Destination, 2, false, NoSpace},
    {"DestinationWriteEnospcInLargeBatch", "write", "ENOSPC", Destination, 2, false, NoSpace, true},
    {"DestinationFdatasyncEio", "fdatasync", "EIO", Destination, 1, false, IoError},
    {"DestinationFdatasyncEnospcLater", "fdatasync", "ENOSPC", Destination, 2, false, NoSpace},
    {"DestinationFdatasyncEioInLargeBatch", "fdatasync", "EIO", Destination, 1, false, IoError,
     true},
    {"FolderFsyncEio", "fsync", "EIO", DestinationFolder, 1, false, IoError},
    // Hard failures on the source, at start-up and while following it.
    {"SourceOpenEio", "open", "EIO", Source, 1, false, IoError},
    {"SourceReadEio", "read", "EIO", Source, 1, false, IoError},
    {"SourceReadEioLater", "read", "EIO", Source, 4, false, IoError},
    {"SourceReadEioInLargeAppend", "read", "EIO", Source, 2, false, IoError, true},
    {"SourceFstatEio", "fstat", "EIO", Source, 1, false, IoError},
    {"SourceFstatEioLater", "fstat", "EIO", Source, 3, false, IoError},
    {"SourceLseekEio", "lseek", "EIO", Source, 1, false, IoError},
    // Interrupted and short calls: retried or continued, the copy is exact.
    {"SourceOpenEintr", "open", "EINTR", Source},
    {"SourceReadEintrEverySecond", "read", "EINTR", Source, 2, true},
    {"SourceReadShortEveryTime", "read", "short", Source, 1, true},
    {"SourceReadShortInLargeAppend",
     "read",
     "short",
     Source,
     1,
     true,
     {},
     true,
     {std::string(fault::ShortBytesSetting) + "=4099"}},
    {"DestinationOpenEintrEverySecond", "open", "EINTR", Destination, 2, true},
    {"DestinationWriteEintrEverySecond", "write", "EINTR", Destination, 2, true},
    {"DestinationWriteShortEveryTime", "write", "short", Destination, 1, true},
    {"DestinationWriteShortInLargeBatch",
     "write",
     "short",
     Destination,
     1,
     true,
     {},
     true,
     {std::string(fault::ShortBytesSetting) + "=65537"}},
    {"DestinationFdatasyncEintrEverySecond", "fdatasync", "EINTR", Destination, 2, true},
    // A folder that cannot be synced (some file systems) is no failure.
    {"FolderFsyncEinval", "fsync", "EINVAL", DestinationFolder},

    // The state file's creation at a fresh start: its folder opened (O_PATH) and checked, the
    // temporary file made in it, written, synced and linked into place, the folder synced
    // through a descriptor opened as "." in it. Opens under the folder: the folder and the
    // state file's name at the look for a record, then the folder, the temporary file and "."
    // at the creation.
    {.name = "StateOpenEio",
     .call = "open",
     .error = "EIO",
     .path = StateFile,
     .report = StateIoError,
     .modes = testing::WithState},
    {.name = "StateTemporaryOpenEio",
     .call = "open",
     .error = "EIO",
     .path = StateFile,
     .nth = 2,
     .report = StateIoError,
     .modes = testing::WithState},
    {.name = "StateTemporaryWriteEnospc",
     .call = "pwrite",
     .error = "ENOSPC",
     .path = StateFile,
     .report = StateNoSpace,
     .modes = testing::WithState},
    {.name = "StateTemporaryFsyncEio",
     .call = "fsync",
     .error = "EIO",
     .path = StateFile,
     .report = StateIoError,
     .modes = testing::WithState},
    {.name = "StateFolderOpenEio",
     .call = "open",
     .error = "EIO",
     .path = StateFolder,
     .nth = 3,
     .report = StateIoError,
     .modes = testing::WithState},
    {.name = "StateFolderOpenForSyncEio",
     .call = "open",
     .error = "EIO",
     .path = StateFolder,
     .nth = 5,
     .report = StateIoError,
     .modes = testing::WithState},
    {.name = "StateFolderFsyncEio",
     .call = "fsync",
     .error = "EIO",
     .path = StateFolder,
     .nth = 2,
     .report = StateIoError,
     .modes = testing::WithState},
    {.name = "StateFolderFsyncEinval",
     .call = "fsync",
     .error = "EINVAL",
     .path = StateFolder,
     .nth = 2,
     .modes = testing::WithState},
    // Records stored after batches.
    {.name = "StateWriteEio",
     .call = "pwrite",
     .error = "EIO",
     .path = StateFile,
     .nth = 2,
     .report = StateIoError,
     .modes = testing::WithState},
    {.name = "StateWriteEnospcLater",
     .call = "pwrite",
     .error = "ENOSPC",
     .path = StateFile,
     .nth = 4,
     .report = StateNoSpace,
     .modes = testing::WithState},
    {.name = "StateWriteEioInLargeBatch",
     .call = "pwrite",
     .error = "EIO",
     .path = StateFile,
     .nth = 2,
     .report = StateIoError,
     .large = true,
     .modes = testing::WithState},
    {.name = "StateFdatasyncEio",
     .call = "fdatasync",
     .error = "EIO",
     .path = StateFile,
     .report = StateIoError,
     .modes = testing::WithState},
    {.name = "StateFdatasyncEnospcLater",
     .call = "fdatasync",
     .error = "ENOSPC",
     .path = StateFile,
     .nth = 3,
     .report = StateNoSpace,
     .modes = testing::WithState},
    {.name = "StateWriteShortEveryTime",
     .call = "pwrite",
     .error = "short",
     .path = StateFile,
     .repeat = true,
     .modes = testing::WithState},
    {.name = "StateWriteEintrEverySecond",
     .call = "pwrite",
     .error = "EINTR",
     .path = StateFile,
     .nth = 2,
     .repeat = true,
     .modes = testing::WithState},
    {.name = "StateFdatasyncEintrEverySecond",
     .call = "fdatasync",
     .error = "EINTR",
     .path = StateFile,
     .nth = 2,
     .repeat = true,
     .modes = testing::WithState},
    // A restart: the state file read, the recorded source found again and the destination's
    // bytes beyond the record compared with the source's next ones.
    {.name = "StateOpenEioAtRestart",
     .call = "open",
     .error = "EIO",
     .path = StateFile,
     .report = StateIoError,
     .modes = testing::WithState,
     .restart = true},
    {.name = "StateFstatEioAtRestart",
     .call = "fstat",
     .error = "EIO",
     .path = StateFile,
     .report = StateIoError,
     .modes = testing::WithState,
     .restart = true},
    {.name = "StateReadEioAtRestart",
     .call = "pread",
     .error = "EIO",
     .path = StateFile,
     .report = StateIoError,
     .modes = testing::WithState,
     .restart = true},
    {.name = "StateReadShortAtRestart",
     .call = "pread",
     .error = "short",
     .path = StateFile,
     .repeat = true,
     .settings = {std::string(fault::ShortBytesSetting) + "=4097"},
     .modes = testing::WithState,
     .restart = true},
    {.name = "StateReadEintrAtRestart",
     .call = "pread",
     .error = "EINTR",
     .path = StateFile,
     .modes = testing::WithState,
     .restart = true},
    {.name = "SourceReadEioAtRestart",
     .call = "pread",
     .error = "EIO",
     .path = Source,
     .report = IoError,
     .modes = testing::WithState,
     .restart = true},
    {.name = "SourceReadEioAtRestartLater",
     .call = "pread",
     .error = "EIO",
     .path = Source,
     .nth = 2,
     .report = IoError,
     .modes = testing::WithState,
     .restart = true},
    {.name = "SourceReadShortAtRestart",
     .call = "pread",
     .error = "short",
     .path = Source,
     .repeat = true,
     .modes = testing::WithState,
     .restart = true},
    {.name = "DestinationReadEioAtRestart",
     .call = "pread",
     .error = "EIO",
     .path = Destination,
     .report = IoError,
     .modes = testing::WithState,
     .restart = true},
    {.name = "DestinationReadShortAtRestart",
     .call = "pread",
     .error = "short",
     .path = Destination,
     .repeat = true,
     .modes = testing::WithState,
     .restart = true},
    {.name = "DestinationReadEintrAtRestart",
     .call = "pread",
     .error = "EINTR",
     .path = Destination,
     .modes = testing::WithState,
     .restart = true},
};

std::vector<Combination> combinations() {
    std::vector<Combination> all;
    for (const Mode& mode : testing::everyMode())
        for (const FaultCase& fault : cases)
            if (mode.in(fault.modes))
                all.push_back({mode, fault});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultInjection, ::testing::ValuesIn(combinations()),
                         [](const auto& test) {
                             return std::string(test.param.mode.name) + "_" + test.param.fault.name;
                         });

} // namespace
} // namespace tarnwick
