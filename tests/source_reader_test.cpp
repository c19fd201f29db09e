#include "source_reader.hpp"
#include "test_support.hpp"

namespace tarnwick {
namespace {

using testing::appendFile;
using testing::writeFile;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class SourceReaderTest : public testing::TempDir {
  protected:
    void SetUp() override {
        TempDir::SetUp();
        source = path("source.log");
    }

    // Opens and positions the reader on `source`, as start-up does.
    SourceReader follow() {
        auto reader = SourceReader::open(source);
        EXPECT_TRUE(reader.has_value()) << reader.error().message();
        EXPECT_TRUE(reader->positionAtEnd().has_value());
        return std::move(*reader);
    }

    // Drains the queue into a list of line texts.
    static std::vector<std::string> taken(ReleaseQueue& queue) {
        std::vector<std::string> lines;
        while (!queue.isEmpty())
            lines.push_back(queue.takeFront().text.str());
        return lines;
    }

    // Ingests until the end of the file, however many slices that takes.
    static void ingestAll(SourceReader& reader, ReleaseQueue& queue) {
        for (;;) {
            auto outcome = reader.ingest(queue, 0);
            ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
            if (*outcome == IngestEnd::endOfFile)
                return;
        }
    }

    // Runs one ingest, returning what it wrote to standard error.
    std::string ingestCapturing(SourceReader& reader, ReleaseQueue& queue) {
        CaptureStderr();
        auto outcome = reader.ingest(queue, 0);
        std::string notices = GetCapturedStderr();
        EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
        return notices;
    }

    std::string source;
};

using Lines = std::vector<std::string>;

TEST_F(SourceReaderTest, OnlyTextAppendedAfterStartIsRead) {
    writeFile(source, "old line\npartial");
    auto reader = SourceReader::open(source);
    ASSERT_TRUE(reader.has_value());
    appendFile(source, " still old\n"); // between opening and positioning: skipped too
    ASSERT_TRUE(reader->positionAtEnd().has_value());
    appendFile(source, "new\r\nno line feed yet");
    ReleaseQueue queue;
    ASSERT_TRUE(reader->ingest(queue, 0).has_value());
    EXPECT_EQ(taken(queue), (Lines{"new\r\n", "no line feed yet"}));
}

TEST_F(SourceReaderTest, LineAppendedInTwoPiecesBecomesTwoLines) {
    writeFile(source, "");
    SourceReader reader = follow();
    ReleaseQueue queue;
    appendFile(source, "abc");
    ASSERT_TRUE(reader.ingest(queue, 0).has_value());
    appendFile(source, "def\n");
    ASSERT_TRUE(reader.ingest(queue, 0).has_value());
    ASSERT_TRUE(reader.ingest(queue, 0).has_value()); // nothing new: nothing queued
    const PendingLine first = queue.takeFront();
    const PendingLine second = queue.takeFront();
    EXPECT_EQ(first.text.str(), "abc");
    EXPECT_EQ(second.text.str(), "def\n");
    EXPECT_LT(first.releaseAt, second.releaseAt);
    EXPECT_TRUE(queue.isEmpty());
}

TEST_F(SourceReaderTest, LinesLongerThanTheBufferArriveWhole) {
    writeFile(source, "");
    SourceReader reader = follow();
    const std::string longLine = std::string(20'000, 'x') + "\n";
    const std::string longer = std::string(3 * SourceBufferCapacity, 'y') + "\n";
    appendFile(source, "short\n" + longLine + longer + "tail");
    ReleaseQueue queue;
    ASSERT_TRUE(reader.ingest(queue, 0).has_value());
    EXPECT_EQ(taken(queue), (Lines{"short\n", longLine, longer, "tail"}));
}

// A backlog larger than a slice is read over several calls, whole and in order.
TEST_F(SourceReaderTest, LargeBacklogIsReadInSlices) {
    writeFile(source, "");
    SourceReader reader = follow();
    std::string backlog;
    Lines expected;
    for (int i = 0; backlog.size() < 2 * IngestSliceBytes + 12'345; ++i) {
        expected.push_back("entry " + std::to_string(i) + std::string(i % 150, '.') + "\n");
        backlog += expected.back();
    }
    appendFile(source, backlog);
    ReleaseQueue queue;
    int slices = 1;
    for (;;) {
        auto outcome = reader.ingest(queue, 0);
        ASSERT_TRUE(outcome.has_value());
        if (*outcome == IngestEnd::endOfFile)
            break;
        ++slices;
    }
    EXPECT_EQ(slices, 3);
    EXPECT_EQ(taken(queue), expected);
}

TEST_F(SourceReaderTest, ReleaseInstantIsReadingTimePlusDelay) {
    writeFile(source, "");
    SourceReader reader = follow();
    appendFile(source, "a\n");
    ReleaseQueue queue;
    const Instant before = monotonicNow();
    ASSERT_TRUE(reader.ingest(queue, 5).has_value());
    const Instant after = monotonicNow();
    EXPECT_GE(*queue.front(), before + std::chrono::seconds(5));
    EXPECT_LE(*queue.front(), after + std::chrono::seconds(5));

    appendFile(source, "b\n");
    ASSERT_TRUE(reader.ingest(queue, UINT64_MAX).has_value());
    queue.takeFront();
    EXPECT_EQ(*queue.front(), Instant::max()); // saturated: never due
}

TEST_F(SourceReaderTest, TruncationIsAnnouncedAndReadingRestarts) {
    writeFile(source, "");
    SourceReader reader = follow();
    ReleaseQueue queue;
    appendFile(source, std::string(119, 'a') + "\n");
    EXPECT_EQ(ingestCapturing(reader, queue), "");
    ASSERT_EQ(::truncate(source.c_str(), 0), 0);
    EXPECT_EQ(ingestCapturing(reader, queue),
              "File truncation detected (size 0 < position 120), resetting reader\n");
    appendFile(source, "after\n");
    EXPECT_EQ(ingestCapturing(reader, queue), "");
    EXPECT_EQ(taken(queue), (Lines{std::string(119, 'a') + "\n", "after\n"}));
}

TEST_F(SourceReaderTest, EqualSizeOrNothingReadIsNoTruncation) {
    writeFile(source, "");
    SourceReader reader = follow();
    ReleaseQueue queue;
    ASSERT_EQ(::truncate(source.c_str(), 0), 0); // size 0, position 0
    EXPECT_EQ(ingestCapturing(reader, queue), "");
    appendFile(source, "12345\n");
    EXPECT_EQ(ingestCapturing(reader, queue), "");
    ASSERT_EQ(::chmod(source.c_str(), 0600), 0); // an event without new data
    EXPECT_EQ(ingestCapturing(reader, queue), "");
    EXPECT_EQ(taken(queue), (Lines{"12345\n"}));
}

// Rotation by renaming: the reader keeps reading the file it holds to its end; the new, shorter
// file under the path causes neither a re-read of the old one nor an error.
TEST_F(SourceReaderTest, RenamedSourceIsFollowedWithoutDuplicates) {
    writeFile(source, "");
    SourceReader reader = follow();
    ReleaseQueue queue;
    appendFile(source, "one\n");
    EXPECT_EQ(ingestCapturing(reader, queue), "");
    ASSERT_EQ(::rename(source.c_str(), path("source.log.1").c_str()), 0);
    EXPECT_EQ(ingestCapturing(reader, queue), ""); // the path names nothing now
    appendFile(path("source.log.1"), "two\n");
    writeFile(source, ""); // the new log
    EXPECT_EQ(ingestCapturing(reader, queue), "");
    appendFile(source, "new file\n");
    EXPECT_EQ(ingestCapturing(reader, queue), "");
    EXPECT_EQ(taken(queue), (Lines{"one\n", "two\n"}));
}

TEST_F(SourceReaderTest, UnlinkedSourceIsReadToItsEnd) {
    writeFile(source, "");
    SourceReader reader = follow();
    int writer = ::open(source.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::unlink(source.c_str()), 0);
    ASSERT_EQ(::write(writer, "last words\n", 11), 11);
    ::close(writer);
    ReleaseQueue queue;
    EXPECT_EQ(ingestCapturing(reader, queue), "");
    EXPECT_EQ(taken(queue), (Lines{"last words\n"}));
}

// A writer that flushes in the middle of a character: the finished text is a line, the
// unfinished character waits for the next ingest.
TEST_F(SourceReaderTest, CharacterSplitAcrossWritesIsHeldBack) {
    writeFile(source, "");
    SourceReader reader = follow();
    ReleaseQueue queue;
    appendFile(source, "caf\xc3");
    ASSERT_TRUE(reader.ingest(queue, 0).has_value());
    appendFile(source, "\xa9 ok\n\xe2\x82");
    ASSERT_TRUE(reader.ingest(queue, 0).has_value());
    appendFile(source, "\xac\n");
    ASSERT_TRUE(reader.ingest(queue, 0).has_value());
    EXPECT_EQ(taken(queue), (Lines{"caf", "\xc3\xa9 ok\n", "\xe2\x82\xac\n"}));
}

TEST_F(SourceReaderTest, InvalidTextFailsAfterEarlierLinesWereQueued) {
    writeFile(source, "");
    SourceReader reader = follow();
    appendFile(source, "good\nbad \xff here\nnever\n");
    ReleaseQueue queue;
    auto outcome = reader.ingest(queue, 0);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "stream did not contain valid UTF-8");
    EXPECT_EQ(taken(queue), (Lines{"good\n"}));
}

TEST_F(SourceReaderTest, OpenRefusesWhatCannotBeFollowed) {
    writeFile(path("real.log"), "");
    ASSERT_EQ(::symlink(path("real.log").c_str(), source.c_str()), 0);
    auto link = SourceReader::open(source);
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error().message(), "Too many levels of symbolic links (os error 40)");

    auto missing = SourceReader::open(path("missing.log"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    auto fifo = SourceReader::open(path("fifo")); // refused without waiting for a writer
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().message(), "source is not a regular file: \"" + path("fifo") + "\"");
}

TEST_F(SourceReaderTest, LinesBeyondTheBudgetAreDroppedSilently) {
    writeFile(source, "");
    SourceReader reader = follow();
    ReleaseQueue queue(100);
    // 76 bytes fit; then exactly the 24 left fit; then a line of one byte more than the room.
    appendFile(source, std::string(75, 'a') + "\n" + std::string(23, 'b') + "\n" + "c\n");
    ASSERT_TRUE(reader.ingest(queue, 0).has_value());
    EXPECT_EQ(queue.queuedBytes(), 100u);
    queue.takeFront(); // 76 bytes of room again: one over is refused, an exact fit admitted
    appendFile(source, std::string(76, 'd') + "\n" + std::string(75, 'e') + "\n");
    ASSERT_TRUE(reader.ingest(queue, 0).has_value());
    EXPECT_EQ(taken(queue), (Lines{std::string(23, 'b') + "\n", std::string(75, 'e') + "\n"}));
}

// A line far larger than the budget is read on to its end without being kept, and checked
// all the same; the line after it is queued.
TEST_F(SourceReaderTest, HugeLineIsSkippedWithoutBeingKept) {
    writeFile(source, "");
    SourceReader reader = follow();
    ReleaseQueue queue(1000);
    appendFile(source, std::string(20'000'000, 'h') + "\nafter\n");
    ingestAll(reader, queue);
    EXPECT_LE(queue.storageBytes(), 2 * StorageBlockBytes); // a block of each kind, never the line
    EXPECT_EQ(taken(queue), (Lines{"after\n"}));

    appendFile(source, std::string(50'000, 'h') + "\xff\n");
    auto outcome = reader.ingest(queue, 0);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "stream did not contain valid UTF-8");
}

} // namespace
} // namespace tarnwick
