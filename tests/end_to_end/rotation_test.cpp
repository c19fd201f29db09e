// End to end: following the source by name through rotations, resuming exactly after a restart
// with a state file, relaying bytes that are not text, and the options that ask for it.

#include "state/resume_plan.hpp"
#include "state/state_file.hpp"
#include "support/tool_modes.hpp"
#include "support/tool_process.hpp"

#include <atomic>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::appendFile;
using testing::descriptorOf;
using testing::eventually;
using testing::exists;
using testing::exitedWith;
using testing::heldInCall;
using testing::HelperFailures;
using testing::killedBy;
using testing::linesOf;
using testing::readFile;
using testing::readsAtTheEnd;
using testing::sizeOf;
using testing::ToolProcess;
using testing::voluntaryWakeUps;
using testing::writeFile;

// Exactly one line on standard error, and a notice, not a failure report.
::testing::AssertionResult isOneNoticeLine(const std::string& text) {
    if (std::count(text.begin(), text.end(), '\n') != 1 || text.starts_with("Error: "))
        return ::testing::AssertionFailure() << "not one notice line: " << text;
    return ::testing::AssertionSuccess();
}

class Rotation : public testing::RelayFolder {
  protected:
    std::unique_ptr<ToolProcess> run(const std::string& delay,
                                     std::vector<std::string> options = {},
                                     ToolProcess::Options process = {}) {
        if (options.empty())
            options = {"--follow=name", "--state=" + state};
        options.insert(options.end(), {source, destination, delay});
        return std::make_unique<ToolProcess>(options, path("stderr.txt"), std::move(process));
    }

    // A run at delay 0 that relayed "old 1\n", after which the source was renamed to app.log.1
    // and a new one holding "new 1\n" made at the path.
    std::unique_ptr<ToolProcess> rotatedAfterOneLine() {
        writeFile(source, "present at start-up\n");
        auto tool = run("0");
        EXPECT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
        appendFile(source, "old 1\n");
        EXPECT_TRUE(destinationHolds("old 1\n"));
        std::filesystem::rename(source, path("app.log.1"));
        writeFile(source, "new 1\n");
        return tool;
    }

    // Waits until a destination that may grow large holds exactly `bytes`.
    bool destinationHolds(const std::string& bytes, std::chrono::milliseconds limit = 30s) {
        return eventually(
            [&] { return sizeOf(destination) == bytes.size() && readFile(destination) == bytes; },
            limit);
    }

    // Waits until the state file records the destination as it is now: the last batch is
    // recorded, so a restart has nothing to check.
    // A first run relays "old 1\n", records it in the state file and is stopped by SIGTERM.
    void relayOneLineThenStop() {
        writeFile(source, "present at start-up\n");
        auto tool = run("0");
        ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
        appendFile(source, "old 1\n");
        ASSERT_TRUE(destinationHolds("old 1\n"));
        ASSERT_TRUE(recordCaughtUp());
        tool->signal(SIGTERM);
        EXPECT_TRUE(killedBy(tool->wait(), SIGTERM));
    }

    bool recordCaughtUp() {
        return eventually([&] {
            auto loaded = StateFile::read(state);
            return loaded && loaded->record.destination &&
                   loaded->record.destination->size == sizeOf(destination);
        });
    }

    // A state file as the tool would have left it: `offset` of the source relayed, the
    // destination as it is now.
    void recordState(std::uint64_t offset) {
        UniqueFd file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file);
        auto known = knowFile(file.get());
        ASSERT_TRUE(known);
        struct stat status;
        ASSERT_EQ(::stat(destination.c_str(), &status), 0);
        StateRecord record{.sequence = 0,
                           .sourcePath = source,
                           .sources = {{*known, offset, sizeOf(source)}},
                           .destination =
                               DestinationRecord{{static_cast<std::uint64_t>(status.st_dev),
                                                  static_cast<std::uint64_t>(status.st_ino)},
                                                 static_cast<std::uint64_t>(status.st_size)}};
        ASSERT_TRUE(StateFile::create(state, record));
    }
};

// ---- options ------------------------------------------------------------------------------

TEST_F(Rotation, BadOptionsAreOneErrorLineNamingThemAndOpenNothing) {
    writeFile(source, "present\n");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--bogus", "bogus"},  {"--follow=sideways", "sideways"}, {"--encoding=latin1", "latin1"},
        {"--state=", "state"}, {"--follow=", "follow"},
    };
    for (const auto& [option, named] : cases) {
        SCOPED_TRACE(option);
        ToolProcess tool({option, source, destination, "0"}, path("stderr.txt"));
        EXPECT_TRUE(exitedWith(tool.wait(), 1));
        const std::string report = tool.standardError();
        EXPECT_TRUE(report.starts_with("Error: ")) << report;
        EXPECT_NE(report.find(named), std::string::npos) << report;
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
        EXPECT_FALSE(exists(destination));
        EXPECT_FALSE(exists(state));
    }
}

TEST_F(Rotation, AWrongNumberOfOperandsKeepsTheUsageLineWhateverTheOptions) {
    writeFile(source, "present\n");
    const std::vector<std::vector<std::string>> argvs = {
        {"--follow=name", source, destination},
        {"--state=" + state, source, destination, "0", "extra"},
        {"--encoding=binary", source, destination, "0", "-x"}, // "-x" is an operand
        {"--", "--follow=name", source, destination, "0"},     // so is all after "--"
    };
    for (const auto& operands : argvs) {
        SCOPED_TRACE(operands[0]);
        ToolProcess tool(operands, path("stderr.txt"));
        EXPECT_TRUE(exitedWith(tool.wait(), 1));
        EXPECT_EQ(tool.standardError(),
                  std::string("Usage: ") + TARNWICK_BINARY + " <source> <dest> <delay_secs>\n");
        EXPECT_FALSE(exists(state));
    }
}

TEST_F(Rotation, OptionsTakeTheirValueEitherWayAndDoubleDashEndsThem) {
    writeFile(source, "present\n");
    auto tool = std::make_unique<ToolProcess>(
        std::vector<std::string>{"--follow", "name", "--state", state, "--encoding", "binary", "--",
                                 source, destination, "0"},
        path("stderr.txt"));
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    EXPECT_TRUE(eventually([&] { return exists(state); }));
    appendFile(source, "after\n");
    EXPECT_TRUE(destinationHolds("after\n"));
    tool->signal(SIGTERM);
    EXPECT_TRUE(killedBy(tool->wait(), SIGTERM));
    EXPECT_EQ(tool->standardError(), "");
}

TEST_F(Rotation, BinaryEncodingRelaysAnyBytesUnchanged) {
    writeFile(source, "present\n");
    auto tool = run("0", {"--encoding=binary"});
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    const std::string bytes = std::string("\xff\xfe\x80 not text\n\xc3\0 tail", 20);
    appendFile(source, bytes);
    EXPECT_TRUE(destinationHolds(bytes));
    appendFile(source, "\x28\n");
    EXPECT_TRUE(destinationHolds(bytes + "\x28\n"));
    EXPECT_TRUE(tool->running());
    EXPECT_EQ(tool->standardError(), "");
}

// ---- restarts -----------------------------------------------------------------------------

TEST_F(Rotation, ResumesAfterSigtermWithLinesStillQueuedDueTheRestartsDelayAfterTheyWereRead) {
    writeFile(source, "present at start-up\n");
    auto tool = run("3600"); // so the lines still wait when it is stopped, however slow that is
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    ASSERT_TRUE(eventually([&] { return exists(state); }));
    const std::string queued = "queued 1\nqueued 2 is longer\n";
    const auto appended = std::chrono::steady_clock::now();
    appendFile(source, queued);
    ASSERT_TRUE(tool->waitUntilRead(source)); // both lines read
    tool->signal(SIGTERM);
    EXPECT_TRUE(killedBy(tool->wait(), SIGTERM));
    EXPECT_EQ(tool->standardError(), "");

    tool = run("2");
    // Never early: whatever was seen before `appended + 2 s` must not hold the lines yet.
    bool early = false;
    eventually([&] {
        const std::string seen = readFile(destination);
        const auto when = std::chrono::steady_clock::now();
        if (when >= appended + 2s)
            return true;
        early = early || seen.find("queued 1") != std::string::npos;
        return false;
    });
    EXPECT_FALSE(early);
    EXPECT_TRUE(destinationHolds(queued));
    appendFile(source, "after the restart\n");
    EXPECT_TRUE(destinationHolds(queued + "after the restart\n"));
    EXPECT_EQ(tool->standardError(), "");
}

TEST_F(Rotation, KillDuringHeavyAppendsRelaysEveryLineExactlyOnce) {
    writeFile(source, "present at start-up\n");
    const std::uint64_t initial = sizeOf(source);
    auto tool = run("0");
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    ASSERT_TRUE(eventually([&] { return exists(state); }));

    std::atomic<bool> writing = true;
    HelperFailures failures;
    std::jthread writer([&](std::stop_token stop) {
        std::mt19937 random(7);
        UniqueFd out(::open(source.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        if (!out)
            failures.add("opening the source to append: " + std::string(std::strerror(errno)));
        const auto until = std::chrono::steady_clock::now() + 3s;
        for (int n = 0; out && !stop.stop_requested() && std::chrono::steady_clock::now() < until &&
                        n < 400000;) {
            std::string chunk;
            for (int i = 0; i < 50; ++i, ++n)
                chunk += "line " + std::to_string(n) + " " +
                         std::string(random() % 120, static_cast<char>('a' + n % 26)) + "\n";
            if (::write(out.get(), chunk.data(), chunk.size()) !=
                static_cast<ssize_t>(chunk.size())) {
                failures.add("appending line " + std::to_string(n) + ": " + std::strerror(errno));
                break;
            }
        }
        writing = false;
    });
    std::mt19937 random(11);
    for (int round = 0; round < 4 && writing; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
        tool->signal(SIGKILL);
        EXPECT_TRUE(killedBy(tool->wait(), SIGKILL));
        tool = run("0");
    }
    writer.join();
    ASSERT_EQ(failures.text(), "");
    const std::string expected = readFile(source).substr(initial);
    EXPECT_TRUE(destinationHolds(expected, 60s))
        << "destination " << sizeOf(destination) << " bytes, expected " << expected.size();
    EXPECT_EQ(tool->standardError(), "");
}

TEST_F(Rotation, AReusedInodeIsNotMistakenForTheRecordedFile) {
    writeFile(source, "old 1\nold 2\nold 3\n");
    writeFile(destination, "old 1\n");
    recordState(6);
    // While stopped the file was replaced by another one with the same inode number.
    writeFile(source, "NEW 1\nNEW 2\nNEW 3\nNEW 4\n");
    auto tool = run("0");
    EXPECT_TRUE(destinationHolds("old 1\nNEW 1\nNEW 2\nNEW 3\nNEW 4\n"));
    appendFile(source, "sentinel\n"); // whatever came of the start lands before it
    EXPECT_TRUE(destinationHolds("old 1\nNEW 1\nNEW 2\nNEW 3\nNEW 4\nsentinel\n"));
    const std::string report = tool->standardError();
    EXPECT_TRUE(isOneNoticeLine(report));
    EXPECT_TRUE(tool->running());
}

TEST_F(Rotation, ABatchThatLandedAfterTheLastRecordIsSkippedOnlyWhenItIsTheSources) {
    struct Case {
        std::string name;
        std::string written; // what reached the destination after the record
        std::string expected;
        bool notice;
    };
    const std::vector<Case> cases = {
        {"verified", "line 2\n", "line 1\nline 2\nline 3\n", false},
        {"foreign", "zz\n", "line 1\nzz\nline 2\nline 3\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(state);
        writeFile(source, "line 1\nline 2\nline 3\n");
        writeFile(destination, "line 1\n");
        recordState(7);
        appendFile(destination, c.written);
        auto tool = run("0");
        EXPECT_TRUE(destinationHolds(c.expected));
        appendFile(source, "sentinel\n");
        EXPECT_TRUE(destinationHolds(c.expected + "sentinel\n"));
        const std::string report = tool->standardError();
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), c.notice ? 1 : 0) << report;
        tool->signal(SIGTERM);
        EXPECT_TRUE(killedBy(tool->wait(), SIGTERM));
    }
}

TEST_F(Rotation, UnusableStateFilesEndWithOneErrorLineAndAreLeftUntouched) {
    writeFile(source, "present\n");
    const std::string named = "state file \"" + state + "\"";
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string report;
    };
    auto sealedFor = [&](const std::string& sourcePath) {
        StateRecord record{
            .sequence = 0, .sourcePath = sourcePath, .sources = {}, .destination = {}};
        ASSERT_TRUE(StateFile::create(state, record));
    };
    const std::vector<Case> cases = {
        {"damaged", [&] { writeFile(state, std::string(2 * StateSlotSize, 'x')); },
         named + " is damaged (checksum)"},
        {"unknown version",
         [&] {
             sealedFor(source);
             std::string bytes = readFile(state);
             bytes[StateSlotSize + 8] = 7; // version, little-endian, then reseal the slot
             const std::size_t covered = static_cast<std::size_t>(
                 16 + static_cast<unsigned char>(bytes[StateSlotSize + 12]) +
                 256 * static_cast<unsigned char>(bytes[StateSlotSize + 13]));
             const auto checksum =
                 fnv1a64(std::as_bytes(std::span(bytes.data() + StateSlotSize, covered)));
             for (int i = 0; i < 8; ++i)
                 bytes[StateSlotSize + covered + static_cast<std::size_t>(i)] =
                     static_cast<char>(checksum >> (8 * i));
             writeFile(state, bytes);
         },
         named + " has unknown version 7"},
        {"another source", [&] { sealedFor("/var/log/other.log"); },
         named + " was recorded for source \"/var/log/other.log\" not \"" + source + "\""},
        {"a folder", [&] { std::filesystem::create_directory(state); },
         named + ": Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(state);
        c.prepare();
        const std::string before =
            std::filesystem::is_regular_file(state) ? readFile(state) : std::string();
        auto tool = run("0");
        EXPECT_TRUE(exitedWith(tool->wait(), 1));
        EXPECT_EQ(tool->standardError(), "Error: " + c.report + "\n");
        if (std::filesystem::is_regular_file(state)) {
            EXPECT_EQ(readFile(state), before);
        }
        EXPECT_FALSE(exists(destination));
    }
}

// ---- following by name --------------------------------------------------------------------

TEST_F(Rotation, AMissingSourceIsWaitedForAndRelayedFromItsStart) {
    auto tool = run("0");
    ASSERT_TRUE(eventually([&] { return !tool->standardError().empty() || !tool->running(); }));
    ASSERT_TRUE(tool->running()) << tool->standardError();
    const std::string notice = tool->standardError();
    EXPECT_TRUE(isOneNoticeLine(notice));

    writeFile(source, "first\nsecond\n");
    EXPECT_TRUE(destinationHolds("first\nsecond\n"));
    appendFile(source, "third\n");
    EXPECT_TRUE(destinationHolds("first\nsecond\nthird\n"));
    EXPECT_EQ(tool->standardError(), notice);
}

TEST_F(Rotation, RenameRotationReadsTheOldFileOutAndRelaysTheNewOneFromItsStart) {
    auto tool = rotatedAfterOneLine();
    // A writer that has not reopened its log yet keeps appending to the renamed file.
    appendFile(path("app.log.1"), "old 2\n");
    appendFile(source, "new 2\n");
    appendFile(path("app.log.1"), "old 3\n");

    std::vector<std::string> lines;
    EXPECT_TRUE(eventually([&] {
        lines = linesOf(readFile(destination));
        return lines.size() >= 5;
    })) << readFile(destination);
    appendFile(source, "sentinel\n");
    ASSERT_TRUE(eventually([&] { return readFile(destination).ends_with("sentinel\n"); }));
    lines = linesOf(readFile(destination));
    std::vector<std::string> old, fresh;
    for (const auto& line : lines)
        (line.starts_with("old") ? old : fresh).push_back(line);
    EXPECT_EQ(old, (std::vector<std::string>{"old 1\n", "old 2\n", "old 3\n"}));
    EXPECT_EQ(fresh, (std::vector<std::string>{"new 1\n", "new 2\n", "sentinel\n"}));
    EXPECT_EQ(tool->standardError(), "");
}

// A rotated file still being read out, moved back to the path: one file, read once.
// The application is still finishing a line in the renamed file when the new file gets its first
// line: the renamed file's line ends before the new file's text, never cut by it.
TEST_F(Rotation, ALineStillBeingWrittenInTheRenamedFileIsNeverCutByTheNewFile) {
    writeFile(source, "present at start-up\n");
    auto tool = run("0");
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    appendFile(source, "old 2 first-half");
    ASSERT_TRUE(destinationHolds("old 2 first-half"));
    std::filesystem::rename(source, path("app.log.1"));
    writeFile(source, "new 1\n");
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own thread keeps the tool from ever looking settled: wait until the new
    // file is open instead, then give the relay a moment to look at it.
    ASSERT_TRUE(eventually([&] { return testing::holdsOpen(tool->pid(), source); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
#else
    ASSERT_TRUE(tool->waitUntilSettled());
#endif
    appendFile(path("app.log.1"), " second-half\n");
    EXPECT_TRUE(destinationHolds("old 2 first-half second-half\nnew 1\n")) << readFile(destination);
    EXPECT_EQ(tool->standardError(), "");
}

TEST_F(Rotation, ARotatedFileMovedBackToThePathIsNotReadTwice) {
    auto tool = rotatedAfterOneLine();
    ASSERT_TRUE(destinationHolds("old 1\nnew 1\n"));

    std::filesystem::rename(path("app.log.1"), source);
    appendFile(source, "old 2\n");
    ASSERT_TRUE(eventually([&] { return readFile(destination).ends_with("old 2\n"); }));
    appendFile(source, "old 3\n");
    ASSERT_TRUE(eventually([&] { return readFile(destination).ends_with("old 3\n"); }));
    EXPECT_EQ(readFile(destination), "old 1\nnew 1\nold 2\nold 3\n");
    EXPECT_EQ(tool->standardError(), "");
}

TEST_F(Rotation, ARotationWhileStoppedRelaysTheOldRestThenTheNewFile) {
    ASSERT_NO_FATAL_FAILURE(relayOneLineThenStop());

    appendFile(source, "old 2\n");
    std::filesystem::rename(source, path("app.log.1"));
    writeFile(source, "new 1\n");
    auto tool = run("0");
    EXPECT_TRUE(destinationHolds("old 1\nold 2\nnew 1\n"));
    appendFile(source, "new 2\n");
    EXPECT_TRUE(destinationHolds("old 1\nold 2\nnew 1\nnew 2\n"));
    EXPECT_EQ(tool->standardError(), "");
}

// A folder holding hundreds of rotations and a service given few descriptors: the restart finds
// the file rotated while it was stopped all the same. The scan of the folder opens no compressed
// file, and keeps open only the files the restart may read: an older rotation is judged and
// closed at once.
TEST_F(Rotation, ARotatedFileIsFoundAmongHundredsOfRotationsWithFewDescriptors) {
    struct Case {
        const char* name;
        const char* suffix;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"compressed", ".gz", "\x1f\x8b compressed"},
        {"uncompressed, made before the record", "", "an older rotation's line\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            std::filesystem::remove_all(entry.path());
        for (int number = 2; number < 400; ++number)
            writeFile(path("app.log." + std::to_string(number) + c.suffix), c.text);
        ASSERT_NO_FATAL_FAILURE(relayOneLineThenStop());

        appendFile(source, "old 2\n");
        std::filesystem::rename(source, path("app.log.1"));
        writeFile(source, "new 1\n");
        auto tool = run("0", {}, {.openFileLimit = 64});
        EXPECT_TRUE(destinationHolds("old 1\nold 2\nnew 1\n")) << readFile(destination);
        EXPECT_EQ(tool->standardError(), "");
        tool->signal(SIGTERM);
        tool->wait();
    }
}

TEST_F(Rotation, ARotatedFileGoneWhileStoppedIsNamedInOneNotice) {
    ASSERT_NO_FATAL_FAILURE(relayOneLineThenStop());

    appendFile(source, "old 2, compressed away\n");
    std::filesystem::rename(source, path("app.log.1"));
    writeFile(path("app.log.1.gz"), "not the same file");
    writeFile(source, "new 1\n"); // before the removal, so it cannot take the old inode
    std::filesystem::remove(path("app.log.1"));
    auto tool = run("0");
    EXPECT_TRUE(destinationHolds("old 1\nnew 1\n"));
    appendFile(source, "new 2\n"); // whatever came of the start lands before it
    EXPECT_TRUE(destinationHolds("old 1\nnew 1\nnew 2\n"));
    const std::string report = tool->standardError();
    EXPECT_TRUE(isOneNoticeLine(report));
}

// ---- idle ---------------------------------------------------------------------------------

// Following by name with a state file costs nothing while idle either: no thread wakes up on its
// own, with an empty queue or with one line waiting an hour.
TEST_F(Rotation, IdleToolNeverWakesUp) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's runtime has a thread of its own that wakes periodically";
#endif
    writeFile(source, "present at start-up\n");
    auto tool = run("3600");
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    ASSERT_TRUE(eventually([&] { return exists(state); }));
    ASSERT_NO_FATAL_FAILURE(testing::expectNoWakeUpsWhileIdle(*tool, source));
    EXPECT_FALSE(exists(destination));
    EXPECT_EQ(tool->standardError(), "");
}

} // namespace
} // namespace tarnwick

namespace tarnwick {
namespace {

// Two runs on one state file would each write every line: the second is refused at once.
TEST_F(Rotation, ASecondRunOnTheSameStateFileIsRefused) {
    writeFile(source, "present at start-up\n");
    auto first = run("0");
    ASSERT_TRUE(first->waitUntilFollowing(source)) << first->standardError();
    auto second =
        std::make_unique<ToolProcess>(std::vector<std::string>{"--follow=name", "--state=" + state,
                                                               source, path("other.log"), "0"},
                                      path("second.txt"));
    EXPECT_TRUE(exitedWith(second->wait(), 1));
    EXPECT_EQ(readFile(path("second.txt")),
              "Error: state file \"" + state + "\" is in use by another tarnwick\n");
    appendFile(source, "once\n");
    EXPECT_TRUE(destinationHolds("once\n"));
    EXPECT_FALSE(exists(path("other.log")));
}

// Renaming the source over the destination would feed the destination into itself: every
// file being read is checked, not only the one the path names.
TEST_F(Rotation, TheDestinationIsNeverAFileBeingRead) {
    writeFile(source, "present at start-up\n");
    auto tool = run("0", {"--follow=name"});
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    appendFile(source, "first\n");
    ASSERT_TRUE(destinationHolds("first\n"));
    std::filesystem::rename(source, destination);
    writeFile(source, ""); // the path names a new file; the old one is still read out
    ASSERT_TRUE(eventually([&] { return testing::holdsOpen(tool->pid(), source); }));
    appendFile(destination, "second\n");
    EXPECT_TRUE(exitedWith(tool->wait(), 1));
    EXPECT_EQ(tool->standardError(), "Error: destination is the source: \"" + destination + "\"\n");
    EXPECT_EQ(readFile(destination), "present at start-up\nfirst\nsecond\n");
}

} // namespace
} // namespace tarnwick

namespace tarnwick {
namespace {

// A run killed between a batch's writes and its sync leaves bytes only the page cache holds; a
// restart must make them durable before its first record counts them.
TEST_F(Rotation, ARestartSyncsTheDestinationBeforeItsRecordCountsIt) {
    if (!exists("/usr/bin/strace"))
        GTEST_SKIP() << "strace is not installed";
    relayOneLineThenStop();
    appendFile(destination, "written, never synced\n"); // as a killed batch leaves it
    const std::string trace = path("trace.txt");
    std::vector<std::string> argv = {"/usr/bin/strace",
                                     "-f",
                                     "-y",
                                     "-o",
                                     trace,
                                     "-e",
                                     "trace=fdatasync,fsync,pwrite64",
                                     TARNWICK_BINARY,
                                     "--follow=name",
                                     "--state=" + state,
                                     source,
                                     destination,
                                     "3600"};
    ToolProcess strace({}, path("strace-stderr.txt"),
                       {.fullArgv = argv, .program = "/usr/bin/strace"});
    const pid_t tool = strace.child();
    ASSERT_GT(tool, 0) << strace.standardError();
    ASSERT_TRUE(eventually([&] { return readsAtTheEnd(tool, source); }));
    ::kill(tool, SIGTERM);
    strace.wait();
    const std::string calls = readFile(trace);
    std::optional<std::size_t> synced, recorded;
    std::istringstream lines(calls);
    std::size_t index = 0;
    for (std::string line; std::getline(lines, line); ++index) {
        if (!synced && line.find("fdatasync(") != std::string::npos &&
            line.find("<" + destination + ">") != std::string::npos)
            synced = index;
        if (!recorded && line.find("pwrite64(") != std::string::npos &&
            line.find("<" + state + ">") != std::string::npos)
            recorded = index;
    }
    ASSERT_TRUE(synced && recorded) << calls;
    EXPECT_LT(*synced, *recorded) << calls;
    EXPECT_NE(calls.find("fsync("), std::string::npos) << "the destination's folder: " << calls;
}

// A file is known by its first bytes, which the tool takes once it has read them. A
// copy-and-truncate that falls between the read and that look leaves the log empty: the copy of
// a partial line whose rest came just before the copy must still be found by what was read, and
// the rest relayed from it. strace holds the look (a pread of the log's first bytes) while the
// test appends the rest, copies and truncates.
TEST_F(Rotation, ACopyTruncateRightAfterAReadIsFoundByTheBytesRead) {
    if (!exists("/usr/bin/strace"))
        GTEST_SKIP() << "strace is not installed";
    struct Case {
        const char* name;
        std::string atStart;
        bool truncatedFirst; // so that the tool knows none of its first bytes
    };
    const std::vector<Case> cases = {
        {"truncated before: only the bytes just read are known", "", true},
        {"started at the end of a log with text", "present at start-up\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            std::filesystem::remove_all(entry.path());
        writeFile(source, c.atStart);
        std::vector<std::string> argv = {"/usr/bin/strace",
                                         "-f",
                                         "-o",
                                         "/dev/null",
                                         "-e",
                                         "trace=pread64",
                                         "-e",
                                         "inject=pread64:delay_enter=2s",
                                         TARNWICK_BINARY,
                                         "--follow=name",
                                         "--state=" + state,
                                         source,
                                         destination,
                                         "0"};
        const std::string errors = path("strace-stderr.txt");
        ToolProcess strace({}, errors, {.fullArgv = argv, .program = "/usr/bin/strace"});
        const pid_t tool = strace.child();
        ASSERT_GT(tool, 0) << strace.standardError();
        // Started: its first record stored, no look held.
        ASSERT_TRUE(eventually(
            [&] {
                return sizeOf(state) > 0 && readsAtTheEnd(tool, source) &&
                       !heldInCall(tool, SYS_pread64);
            },
            60s));
        std::string expected;
        if (c.truncatedFirst) {
            appendFile(source, "first\n");
            expected = "first\n";
            ASSERT_TRUE(destinationHolds(expected, 60s)) << readFile(errors);
            std::filesystem::resize_file(source, 0);
            ASSERT_TRUE(eventually(
                [&] { return readFile(errors).find("truncation") != std::string::npos; }, 60s));
        }
        const std::optional<int> log = descriptorOf(tool, source);
        ASSERT_TRUE(log);
        appendFile(source, "start of a line, ");
        // Held in the look at the log's first bytes, after the read: the read itself is no
        // pread.
        ASSERT_TRUE(eventually(
            [&] {
                const auto call = heldInCall(tool, SYS_pread64);
                return call && call->size() >= 4 &&
                       (*call)[0] == static_cast<std::uint64_t>(*log) && (*call)[3] == 0;
            },
            60s));
        appendFile(source, "its end\n");
        std::filesystem::copy_file(source, path("app.log.1"));
        std::filesystem::resize_file(source, 0);
        EXPECT_TRUE(destinationHolds(expected + "start of a line, its end\n", 60s))
            << readFile(destination) << readFile(errors);
        ::kill(tool, SIGTERM);
        strace.wait();
    }
}

} // namespace
} // namespace tarnwick

namespace tarnwick {
namespace {

// logrotate makes the new log 0600 for its owner and hands it over moments later: the tool,
// running as a user of its own, waits for it like for a missing file and relays it once it may
// read it. It says so only when the wait lasts.
TEST_F(Rotation, ANewFileTheToolMayNotReadYetIsWaitedFor) {
    if (::geteuid() != 0 || !exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "running the tool as another user needs root and setpriv";
    constexpr uid_t Reader = 65534;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    std::filesystem::create_directory(path("logs"));
    std::filesystem::create_directory(path("out"));
    ASSERT_EQ(::chown(path("out").c_str(), Reader, Reader), 0);
    const std::string log = path("logs/app.log");
    const std::string copy = path("out/delayed.log");
    writeFile(log, "present at start-up\n");
    ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
    const std::vector<std::string> argv = {"/usr/bin/setpriv",
                                           "--reuid=65534",
                                           "--regid=65534",
                                           "--clear-groups",
                                           TARNWICK_BINARY,
                                           "--follow=name",
                                           log,
                                           copy,
                                           "0"};
    ToolProcess tool({}, path("stderr.txt"), {.fullArgv = argv, .program = "/usr/bin/setpriv"});
    ASSERT_TRUE(tool.waitUntilFollowing(log)) << tool.standardError();

    std::filesystem::rename(log, path("logs/app.log.1"));
    {
        UniqueFd made(::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(made);
    }
    appendFile(log, "new 1\n");
    appendFile(path("logs/app.log.1"), "old 2\n");
    ASSERT_TRUE(eventually([&] { return readFile(copy) == "old 2\n"; })) << tool.standardError();
    // Left unreadable past the quiet time, it is named once; the run goes on.
    ASSERT_TRUE(eventually([&] { return !tool.standardError().empty(); }, 60s));
    EXPECT_EQ(tool.standardError(), "Waiting for \"" + log +
                                        "\" to become readable: Permission denied (os error 13) "
                                        "for 10 s\n");
    EXPECT_TRUE(tool.running());
    ASSERT_EQ(::chmod(log.c_str(), 0644), 0); // handed over
    EXPECT_TRUE(eventually([&] { return readFile(copy) == "old 2\nnew 1\n"; }))
        << tool.standardError();
    appendFile(log, "new 2\n");
    EXPECT_TRUE(eventually([&] { return readFile(copy) == "old 2\nnew 1\nnew 2\n"; }));
}

// The source's folder moved away and made again: the path is followed into the new folder.
TEST_F(Rotation, ANewFolderAtThePathIsFollowed) {
    std::filesystem::create_directory(path("logs"));
    const std::string log = path("logs/app.log");
    writeFile(log, "present at start-up\n");
    ToolProcess tool({"--follow=name", log, destination, "0"}, path("stderr.txt"));
    ASSERT_TRUE(tool.waitUntilFollowing(log)) << tool.standardError();
    appendFile(log, "before\n");
    ASSERT_TRUE(destinationHolds("before\n"));
    std::filesystem::rename(path("logs"), path("logs.old"));
    appendFile(path("logs.old/app.log"), "read out\n");
    ASSERT_TRUE(destinationHolds("before\nread out\n"));
    std::filesystem::create_directory(path("logs"));
    writeFile(log, "in the new folder\n");
    EXPECT_TRUE(destinationHolds("before\nread out\nin the new folder\n")) << tool.standardError();
    appendFile(log, "and more\n");
    EXPECT_TRUE(destinationHolds("before\nread out\nin the new folder\nand more\n"));
    EXPECT_TRUE(tool.running()) << tool.standardError();
}

// A service started before the one whose log it follows: the log's folders are not there yet.
TEST_F(Rotation, ASourceWhoseFoldersDoNotExistYetIsWaitedFor) {
    const std::string log = path("service/logs/app.log");
    const std::vector<std::vector<std::string>> modes = {
        {"--follow=name"},
        {"--follow=name", "--state=" + state},
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.back());
        std::filesystem::remove_all(path("service"));
        std::filesystem::remove(state);
        std::filesystem::remove(destination);
        std::vector<std::string> arguments = mode;
        arguments.insert(arguments.end(), {log, destination, "0"});
        ToolProcess tool(arguments, path("stderr.txt"));
        ASSERT_TRUE(eventually([&] { return !tool.standardError().empty() || !tool.running(); }));
        ASSERT_TRUE(tool.running()) << tool.standardError();
        EXPECT_EQ(tool.standardError(), "Waiting for \"" + log + "\" to appear\n");

        std::filesystem::create_directory(path("service"));
        std::filesystem::create_directory(path("service/logs"));
        writeFile(log, "first\n");
        EXPECT_TRUE(destinationHolds("first\n")) << tool.standardError();
        appendFile(log, "second\n");
        EXPECT_TRUE(destinationHolds("first\nsecond\n"));
        EXPECT_EQ(tool.standardError(), "Waiting for \"" + log + "\" to appear\n");
        EXPECT_TRUE(tool.running());
    }
}

// A deploy that links the log into place: the link is never followed and never ends the run;
// it is waited for like a file that may not be read yet, and a file put there is relayed.
TEST_F(Rotation, ALinkAppearingAtThePathIsWaitedForAndNeverFollowed) {
    struct Target {
        std::string name;
        std::string path;
    };
    const std::vector<Target> targets = {
        {"a file elsewhere", path("release/app.log")},
        {"the rotated file still being read", path("app.log.1")},
    };
    std::filesystem::create_directory(path("release"));
    for (const auto& target : targets) {
        SCOPED_TRACE(target.name);
        std::filesystem::remove(state);
        std::filesystem::remove(destination);
        std::filesystem::remove(path("app.log.1"));
        writeFile(path("release/app.log"), "not to be read through the link\n");
        writeFile(source, "present at start-up\n");
        auto tool = run("0");
        ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
        appendFile(source, "old 1\n");
        ASSERT_TRUE(destinationHolds("old 1\n"));
        std::filesystem::rename(source, path("app.log.1"));
        ASSERT_EQ(::symlink(target.path.c_str(), source.c_str()), 0);
        appendFile(path("app.log.1"), "old 2\n");
        ASSERT_TRUE(destinationHolds("old 1\nold 2\n")) << tool->standardError();

        const std::string notice =
            "Waiting for \"" + source +
            "\" to become readable: Too many levels of symbolic links (os error 40) for 10 s\n";
        EXPECT_TRUE(eventually([&] { return !tool->standardError().empty() || !tool->running(); }));
        EXPECT_EQ(tool->standardError(), notice);
        ASSERT_TRUE(tool->running());

        std::filesystem::remove(source);
        writeFile(path("new.tmp"), "new 1\n");
        std::filesystem::rename(path("new.tmp"), source);
        EXPECT_TRUE(destinationHolds("old 1\nold 2\nnew 1\n")) << tool->standardError();
        EXPECT_EQ(tool->standardError(), notice);
        tool->signal(SIGTERM);
        EXPECT_TRUE(killedBy(tool->wait(), SIGTERM));
    }
}

} // namespace
} // namespace tarnwick

namespace tarnwick {
namespace {

// Copy-and-truncate while the tool runs but has not read the last lines yet: they are in the
// copy, and read from there, so only what is written between the copy and the truncation can
// be lost.
TEST_F(Rotation, ATruncatedFilesUnreadLinesAreReadFromItsCopy) {
    for (const bool withState : {false, true}) {
        SCOPED_TRACE(withState ? "with a state file" : "following the name");
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            std::filesystem::remove_all(entry.path());
        writeFile(source, "present at start-up\n");
        std::vector<std::string> options = {"--follow=name"};
        if (withState)
            options.push_back("--state=" + state);
        auto tool = run("0", options);
        ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
        appendFile(source, "read 1\n");
        ASSERT_TRUE(destinationHolds("read 1\n"));
        tool->signal(SIGSTOP);
        appendFile(source, "unread 1\nunread 2\n");
        std::filesystem::copy_file(source, path("app.log.1"));
        writeFile(source, ""); // truncated
        appendFile(source, "after 1\n");
        tool->signal(SIGCONT);
        ASSERT_TRUE(eventually([&] {
            const std::string held = readFile(destination);
            return held.size() == std::string("read 1\nunread 1\nunread 2\nafter 1\n").size();
        })) << readFile(destination)
            << tool->standardError();
        const std::string held = readFile(destination);
        for (const std::string line : {"read 1\n", "unread 1\nunread 2\n", "after 1\n"})
            EXPECT_NE(held.find(line), std::string::npos) << held;
        EXPECT_EQ(tool->standardError(),
                  "File truncation detected (size 8 < position 27), resetting reader\n");
        tool->signal(SIGTERM);
        tool->wait();
    }
}

} // namespace
} // namespace tarnwick

namespace tarnwick {
namespace {

// Copy-and-truncate while the writer goes on: the tool has read past the copy's end when the
// truncation comes, and is killed before those lines are due. The copy counts as far as it
// reaches, so the restart relays its lines once; only what was written between the copy and the
// truncation, which no file holds any more, is lost.
TEST_F(Rotation, ACopyShorterThanWhatWasReadCountsAsFarAsItReaches) {
    writeFile(source, "present at start-up\n");
    auto tool = run("3600");
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    // More than the first bytes a file is known by, so the copy is recognised by all of them.
    std::string unread;
    for (int i = 0; i < 40; ++i)
        unread += "unread line " + std::to_string(i) + " of the rotated contents\n";
    appendFile(source, unread);
    ASSERT_TRUE(tool->waitUntilRead(source));
    std::filesystem::copy_file(source, path("app.log.1"));
    appendFile(source, "between the copy and the truncation\n");
    ASSERT_TRUE(tool->waitUntilRead(source));
    const std::string read = std::to_string(sizeOf(source));
    writeFile(source, ""); // truncated
    ASSERT_TRUE(eventually([&] { return !tool->standardError().empty(); }));
    EXPECT_EQ(tool->standardError(),
              "File truncation detected (size 0 < position " + read + "), resetting reader\n");
    appendFile(source, "after 1\n");
    ASSERT_TRUE(tool->waitUntilRead(source));
    // The truncation is recorded: the copy, then the file read again from its start.
    ASSERT_TRUE(eventually([&] {
        auto loaded = StateFile::read(state);
        return loaded && loaded->record.sources.size() == 2 &&
               loaded->record.sources.back().offset == 0;
    }));
    tool->signal(SIGKILL);
    tool->wait();

    tool = run("0");
    EXPECT_TRUE(destinationHolds(unread + "after 1\n"))
        << readFile(destination) << tool->standardError();
    appendFile(source, "after 2\n");
    EXPECT_TRUE(destinationHolds(unread + "after 1\nafter 2\n"));
    EXPECT_EQ(tool->standardError(), "");
}

// Two runs into one destination take turns by batch: each batch locks the destination before
// its first write, and every write ends at a line end (only a line longer than a write is cut),
// so even a writer that takes no lock can come between two writes only between lines.
TEST_F(Rotation, EveryBatchLocksTheDestinationAndWritesWholeLines) {
    if (!exists("/usr/bin/strace"))
        GTEST_SKIP() << "strace is not installed";
    for (const testing::Mode& mode : testing::everyMode()) {
        SCOPED_TRACE(mode.name);
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            std::filesystem::remove_all(entry.path());
        writeFile(source, "present at start-up\n");
        const std::string trace = path("trace.txt");
        // A file per thread (-ff): no call is split across lines by another thread's.
        std::vector<std::string> argv = {
            "/usr/bin/strace",          "-ff", "-y",  "-o",           trace, "-e",
            "trace=flock,write,writev", "-X",  "raw", TARNWICK_BINARY};
        for (const std::string& option : mode.options(state))
            argv.push_back(option);
        argv.insert(argv.end(), {source, destination, "0"});
        ToolProcess strace({}, path("strace-stderr.txt"),
                           {.fullArgv = argv, .program = "/usr/bin/strace"});
        const pid_t tool = strace.child();
        ASSERT_GT(tool, 0) << strace.standardError();
        ASSERT_TRUE(eventually([&] { return readsAtTheEnd(tool, source); }));
        // 93-byte lines, far more than one write takes.
        constexpr std::size_t LineLength = 93;
        std::string lines;
        for (int i = 0; i < 100'000; ++i) {
            const std::string number = std::to_string(i);
            lines += number + std::string(LineLength - 1 - number.size(), 'x') + "\n";
        }
        appendFile(source, lines);
        ASSERT_TRUE(eventually([&] { return sizeOf(destination) == lines.size(); }, 60s));
        ::kill(tool, SIGTERM);
        strace.wait();
        std::string traced;
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            if (entry.path().filename().string().starts_with("trace.txt."))
                traced += readFile(entry.path().string());
        std::istringstream calls(traced);
        bool locked = false;
        std::size_t written = 0;
        std::size_t writes = 0;
        for (std::string call; std::getline(calls, call);) {
            if (call.find("<" + destination + ">") == std::string::npos)
                continue;
            if (call.find("flock(") != std::string::npos)
                locked = true;
            const auto equals = call.rfind(" = ");
            if ((call.find("write(") == std::string::npos &&
                 call.find("writev(") == std::string::npos) ||
                equals == std::string::npos)
                continue;
            EXPECT_TRUE(locked) << "a write before the lock: " << call;
            written += std::stoul(call.substr(equals + 3));
            ++writes;
            EXPECT_EQ(written % LineLength, 0u) << "a write ending inside a line: " << call;
        }
        EXPECT_GT(writes, 2u);
        EXPECT_EQ(written, lines.size());
    }
}

} // namespace
} // namespace tarnwick
