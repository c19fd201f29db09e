// End to end: restarts after two ordinary events at once (a write cut short and a restart, a
// destination made anew and a lagging record, a partial line and its file compressed away),
// each checked byte for byte in the destination and on standard error.

#include "state/state_file.hpp"
#include "support/tool_process.hpp"

#include <array>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::appendFile;
using testing::eventually;
using testing::killedBy;
using testing::readFile;
using testing::sizeOf;
using testing::ToolProcess;
using testing::writeFile;

class RestartAfterTwoEvents : public testing::RelayFolder {
  protected:
    std::unique_ptr<ToolProcess> run(const std::string& delay = "0") {
        return std::make_unique<ToolProcess>(std::vector<std::string>{"--follow=name",
                                                                      "--state=" + state, source,
                                                                      destination, delay},
                                             path("stderr.txt"));
    }
    bool destinationHolds(const std::string& bytes) {
        return eventually(
            [&] { return sizeOf(destination) == bytes.size() && readFile(destination) == bytes; },
            30s);
    }
    bool recordCaughtUp() {
        return eventually([&] {
            auto loaded = StateFile::read(state);
            return loaded && loaded->record.destination &&
                   loaded->record.destination->size == sizeOf(destination);
        });
    }
    void stop(ToolProcess& tool) {
        tool.signal(SIGTERM);
        EXPECT_TRUE(killedBy(tool.wait(), SIGTERM)) << tool.standardError();
    }
    // Copy-and-truncate by hand while `tool` runs, a line appended between the copy and the
    // truncation and read before it: that line is in no file afterwards.
    void copyAndTruncateWithALineBetween(ToolProcess& tool) {
        ASSERT_TRUE(tool.waitUntilFollowing(source)) << tool.standardError();
        std::filesystem::copy_file(source, path("app.log.1"));
        appendFile(source, "between\n");
        ASSERT_TRUE(tool.waitUntilRead(source)) << tool.standardError();
        std::filesystem::resize_file(source, 0);
    }
    // What a kill right after the last batches leaves (the older record `older` put back), the
    // renamed file compressed while stopped; then a run, and one more line for it to relay.
    std::unique_ptr<ToolProcess>
    restartAfterACrashWithTheRenamedFileCompressed(const std::string& older) {
        writeFile(state, older);
        writeFile(path("app.log.1.gz"), std::string("\x1f\x8b\x08\x00", 4) + "packed");
        std::filesystem::remove(path("app.log.1"));
        auto tool = run();
        EXPECT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
        appendFile(source, "new 2\n");
        return tool;
    }
    // A run that relays `text`, records it and is stopped.
    void relayThenStop(const std::string& text) {
        writeFile(source, "present at start-up\n");
        auto tool = run();
        ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
        appendFile(source, text);
        ASSERT_TRUE(destinationHolds(text)) << tool->standardError();
        ASSERT_TRUE(recordCaughtUp());
        stop(*tool);
    }
};

// A full disk cut a batch's write short inside a multi-byte character: the restart cuts the torn
// line back and writes it again once, silently, instead of resuming inside the character.
TEST_F(RestartAfterTwoEvents, AWriteCutShortInsideACharacterIsCutBackAndWrittenOnce) {
    relayThenStop("line 1\n");
    appendFile(source, "line \xc3\xa9 2\n");
    appendFile(destination, "line \xc3"); // what the write reached before the disk was full
    auto tool = run();
    EXPECT_TRUE(destinationHolds("line 1\nline \xc3\xa9 2\n")) << tool->standardError();
    appendFile(source, "line 3\n");
    EXPECT_TRUE(destinationHolds("line 1\nline \xc3\xa9 2\nline 3\n")) << tool->standardError();
    EXPECT_TRUE(tool->running()) << tool->standardError();
    EXPECT_EQ(tool->standardError(), ""); // nothing lost, nothing repeated
    stop(*tool);
}

// The destination moved away while running, the next batch made a new one, and the tool died
// before recording that batch (the older state file put back stands for the crash): the new
// destination's lines are the sources' and are not written again.
TEST_F(RestartAfterTwoEvents, ABatchIntoADestinationMadeAnewIsNotWrittenTwice) {
    relayThenStop("line 1\n");
    const std::string older = readFile(state);
    auto tool = run();
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    std::filesystem::rename(destination, path("delayed.log.1"));
    appendFile(source, "line 2\n");
    ASSERT_TRUE(destinationHolds("line 2\n")) << tool->standardError();
    ASSERT_TRUE(recordCaughtUp());
    stop(*tool);
    writeFile(state, older);
    tool = run();
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    appendFile(source, "line 3\n");
    EXPECT_TRUE(destinationHolds("line 2\nline 3\n")) << readFile(destination);
    EXPECT_EQ(tool->standardError(), "");
    stop(*tool);
}

// A partial line relayed, then the tool stopped; the application ended the line and the file was
// rotated and compressed: the line can never be completed, so it is ended with a line feed (its
// loss named) and the next file's first line starts a line of its own.
TEST_F(RestartAfterTwoEvents, ALineWhoseRestWasCompressedAwayIsEndedBeforeTheNextFile) {
    relayThenStop("A 1\nhalf-B");
    appendFile(source, " rest\n");
    std::filesystem::rename(source, path("app.log.1"));
    writeFile(path("app.log.1.gz"), std::string("\x1f\x8b\x08\x00", 4) + "packed");
    std::filesystem::remove(path("app.log.1"));
    writeFile(source, "1\n");
    auto tool = run();
    EXPECT_TRUE(destinationHolds("A 1\nhalf-B\n1\n")) << readFile(destination);
    EXPECT_TRUE(tool->standardError().starts_with("Rotated source file not found"))
        << tool->standardError();
    EXPECT_TRUE(tool->running()) << tool->standardError();
    stop(*tool);
}

// The source rotated while running and its old file's last lines relayed with the new file's
// first, then the tool died before recording them (the older state file put back), and the old
// file was compressed while it was stopped: the new file's line is not written again, and the
// old file's loss is told from past what the destination holds.
TEST_F(RestartAfterTwoEvents, AGoneFilesLinesInALaggingRecordDoNotRepeatTheNextFiles) {
    relayThenStop("old 1\n");
    const std::string older = readFile(state);
    auto tool = run();
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    std::filesystem::rename(source, path("app.log.1"));
    appendFile(path("app.log.1"), "old 2\n");
    ASSERT_TRUE(destinationHolds("old 1\nold 2\n")) << tool->standardError();
    writeFile(source, "new 1\n");
    ASSERT_TRUE(destinationHolds("old 1\nold 2\nnew 1\n")) << tool->standardError();
    ASSERT_TRUE(recordCaughtUp());
    stop(*tool);
    tool = restartAfterACrashWithTheRenamedFileCompressed(older);
    EXPECT_TRUE(destinationHolds("old 1\nold 2\nnew 1\nnew 2\n")) << readFile(destination);
    const std::string told = tool->standardError();
    EXPECT_TRUE(told.starts_with("Rotated source file not found")) << told;
    // "present at start-up\n", "old 1\n" and "old 2\n" are in the destination: the loss is told
    // from past them.
    EXPECT_NE(told.find("its lines after offset 32 were not relayed"), std::string::npos) << told;
    stop(*tool);
}

// The source rotated while running inside a line: the record stored once the new file is adopted
// counts the old file as far as that line's start. The application then ends the line in the old
// file and writes the new file's first line, both relayed, and the tool died before recording them
// (the older state file put back); the old file was compressed while it was stopped. The old file
// grew after the record: the line's end is its, and the new file's line is not written again.
TEST_F(RestartAfterTwoEvents, AGoneFileThatGrewAfterTheRecordDoesNotRepeatTheNextFiles) {
    relayThenStop("old 1\n");
    auto tool = run();
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    appendFile(source, "old 2 ha");
    ASSERT_TRUE(destinationHolds("old 1\nold 2 ha")) << tool->standardError();
    std::filesystem::rename(source, path("app.log.1"));
    writeFile(source, "");
    ASSERT_TRUE(eventually([&] {
        auto loaded = StateFile::read(state);
        return loaded && loaded->record.sources.size() == 2;
    })) << tool->standardError();
    ASSERT_TRUE(recordCaughtUp());
    const std::string older = readFile(state);
    appendFile(path("app.log.1"), "lf\n");
    ASSERT_TRUE(destinationHolds("old 1\nold 2 half\n")) << tool->standardError();
    appendFile(source, "new 1\n");
    ASSERT_TRUE(destinationHolds("old 1\nold 2 half\nnew 1\n")) << tool->standardError();
    stop(*tool);
    tool = restartAfterACrashWithTheRenamedFileCompressed(older);
    EXPECT_TRUE(destinationHolds("old 1\nold 2 half\nnew 1\nnew 2\n")) << readFile(destination);
    EXPECT_EQ(tool->standardError(), "");
    stop(*tool);
}

// Copy-and-truncate while running, done by hand: a line appended after the copy was taken and
// read before the truncation is in no file any more. The record stored at the truncation counts
// it as read; the batch that wrote it (with the new file's first line) is not recorded (the
// older state file put back stands for a kill right after that batch's sync). The restart knows
// that line for ours: no notice of another writer, and the new file's line not written twice.
TEST_F(RestartAfterTwoEvents, ALineReadBetweenTheCopyAndTheTruncationIsNotTakenForAnotherWriters) {
    // Longer than a fingerprint, as a copy is known by its first bytes.
    const std::string first = std::string(FingerprintBytes, 'a') + "\n";
    relayThenStop(first);
    // Lines wait long enough for the copy, the append and the truncation to be seen and recorded
    // before the line between them is written.
    auto tool = run("5");
    ASSERT_NO_FATAL_FAILURE(copyAndTruncateWithALineBetween(*tool));
    ASSERT_TRUE(eventually([&] {
        auto loaded = StateFile::read(state);
        return loaded && loaded->record.sources.size() == 2;
    })) << tool->standardError();
    const std::string older = readFile(state);
    ASSERT_EQ(readFile(destination), first) << "the line was due before the truncation was seen";
    appendFile(source, "b 1\n");
    ASSERT_TRUE(destinationHolds(first + "between\nb 1\n")) << tool->standardError();
    stop(*tool);
    writeFile(state, older);
    tool = run();
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    appendFile(source, "b 2\n");
    EXPECT_TRUE(destinationHolds(first + "between\nb 1\nb 2\n")) << readFile(destination);
    EXPECT_EQ(tool->standardError(), "");
    stop(*tool);
}

// The same copy, and the line after it written, then a kill before any record knew the line was
// read; the truncation comes after the kill. The line is in no file, and the record knows the
// file only as it was before the copy: the restart takes the line for one read past the copy,
// told as the truncation a run would have seen, nothing written twice and no other writer named.
TEST_F(RestartAfterTwoEvents, ALineWrittenBeforeAKillAndTruncatedAwayAfterItIsNotAnotherWriters) {
    const std::string first = std::string(FingerprintBytes, 'a') + "\n";
    relayThenStop(first);
    auto tool = run();
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    ASSERT_TRUE(recordCaughtUp());
    const std::string older = readFile(state);
    const auto olderAt = std::filesystem::last_write_time(state);
    std::filesystem::copy_file(source, path("app.log.1"));
    appendFile(source, "between\n");
    ASSERT_TRUE(destinationHolds(first + "between\n")) << tool->standardError();
    tool->signal(SIGKILL);
    EXPECT_TRUE(killedBy(tool->wait(), SIGKILL));
    std::filesystem::resize_file(source, 0);
    writeFile(state, older); // no record after the line's batch
    std::filesystem::last_write_time(state, olderAt);
    appendFile(source, "b 1\n");
    tool = run();
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    appendFile(source, "b 2\n");
    EXPECT_TRUE(destinationHolds(first + "between\nb 1\nb 2\n")) << readFile(destination);
    EXPECT_EQ(tool->standardError(), "File truncation detected (size 4 < position " +
                                         std::to_string(sizeOf(path("app.log.1"))) +
                                         "), resetting reader\n");
    stop(*tool);
}

// The same copy and truncation, and the line between them written and recorded; then the tool is
// stopped and the copy compressed away. Nothing of the copy was lost, the line read past its end
// included: the restart says nothing.
TEST_F(RestartAfterTwoEvents, ACopyCompressedAwayAfterItsLinesWereWrittenLostNothing) {
    const std::string first = std::string(FingerprintBytes, 'a') + "\n";
    relayThenStop(first);
    auto tool = run("2");
    ASSERT_NO_FATAL_FAILURE(copyAndTruncateWithALineBetween(*tool));
    appendFile(source, "b 1\n");
    ASSERT_TRUE(destinationHolds(first + "between\nb 1\n")) << tool->standardError();
    ASSERT_TRUE(recordCaughtUp());
    stop(*tool);
    std::filesystem::remove(path("app.log.1"));
    writeFile(path("app.log.1.gz"), "\x1f\x8b compressed");
    tool = run();
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    appendFile(source, "b 2\n");
    EXPECT_TRUE(destinationHolds(first + "between\nb 1\nb 2\n")) << readFile(destination);
    EXPECT_EQ(tool->standardError(), "");
    stop(*tool);
}

// Lines read and waiting when the file was copied and truncated, the copy compressed before the
// tool looked: they are in the queue only. A stop before they are written loses them, and the
// restart says so (the record kept the contents they came from) instead of taking the truncated
// file's new lines for all there was.
TEST_F(RestartAfterTwoEvents, LinesWaitingWhenTheirCopyWasCompressedAwayAreToldLostAfterAStop) {
    relayThenStop("line 1\n");
    auto tool = run("60");
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    appendFile(source, "line 2\nline 3\n");
    ASSERT_TRUE(tool->waitUntilRead(source)) << tool->standardError();
    tool->signal(SIGSTOP);
    std::filesystem::resize_file(source, 0); // the copy taken and compressed meanwhile
    tool->signal(SIGCONT);
    ASSERT_TRUE(eventually([&] {
        auto loaded = StateFile::read(state);
        return loaded && loaded->record.sources.size() == 2;
    })) << tool->standardError();
    struct stat status {};
    ASSERT_EQ(::stat(source.c_str(), &status), 0);
    stop(*tool);
    appendFile(source, "new 1\n");
    tool = run();
    EXPECT_TRUE(destinationHolds("line 1\nnew 1\n")) << readFile(destination);
    const std::string told = tool->standardError();
    EXPECT_NE(told.find("inode " + std::to_string(status.st_ino) +
                        "): its lines after offset 27 (at least 14 bytes) "
                        "were not relayed"),
              std::string::npos)
        << told;
    stop(*tool);
}

// A log the record knew empty, written, copied and truncated while the tool was stopped, the copy
// compressed at once: no first bytes show the truncation. The compressed rotation made since the
// record does: the copied lines are named lost. An empty log rotated so (gzip's trailer says it
// packed nothing) lost nothing, and nothing is said.
TEST_F(RestartAfterTwoEvents, ALogRecordedEmptyWhoseCopyWasCompressedWhileStoppedIsToldLost) {
    // gzip's output for no input: header, an empty final block, the CRC and size of nothing.
    const std::string emptyGzip("\x1f\x8b\x08\0\0\0\0\0\0\x03\x03\0\0\0\0\0\0\0\0\0", 20);
    struct Case {
        const char* name;
        std::string copied; // what the log held when it was copied
        std::string packed; // the compressed copy
        bool told;
    };
    const std::vector<Case> cases = {
        {"lines copied away", "copied 1\ncopied 2\n", "\x1f\x8b packed", true},
        {"an empty log rotated", "", emptyGzip, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(state);
        std::filesystem::remove(destination);
        std::filesystem::remove(path("app.log.1.gz"));
        writeFile(source, "");
        auto tool = run();
        ASSERT_TRUE(eventually([&] { return StateFile::read(state).has_value(); }));
        ASSERT_TRUE(tool->waitUntilSettled()) << tool->standardError();
        stop(*tool);
        struct statx status {};
        if (::statx(AT_FDCWD, source.c_str(), 0, STATX_BTIME, &status) != 0 ||
            (status.stx_mask & STATX_BTIME) == 0)
            GTEST_SKIP() << "the file system keeps no birth time";
        // Stored a second before the rotation, whatever the tick of the file times.
        timespec stored{};
        ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &stored), 0);
        stored.tv_sec -= 1;
        const std::array<timespec, 2> times{stored, stored};
        ASSERT_EQ(::utimensat(AT_FDCWD, state.c_str(), times.data(), 0), 0);
        appendFile(source, c.copied);
        writeFile(path("app.log.1.gz"), c.packed);
        std::filesystem::resize_file(source, 0);
        appendFile(source, "new 1\n");
        tool = run();
        EXPECT_TRUE(destinationHolds("new 1\n")) << readFile(destination);
        const std::string told = tool->standardError();
        EXPECT_EQ(told.find("its lines after offset 0 were not relayed") != std::string::npos,
                  c.told)
            << told;
        stop(*tool);
    }
}

} // namespace
} // namespace tarnwick
