#include "source/source_reader.hpp"
#include "support/test_support.hpp"
#include "text/messages.hpp"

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

    // Takes what waits, one release instant at a time, as batches would: the text of each run.
    static std::vector<std::string> runs(ReleaseQueue& queue) {
        std::vector<std::string> texts;
        while (!queue.isEmpty()) {
            const TakenText taken = queue.takeDue(*queue.front());
            texts.push_back(queue.copy(taken.begin, taken.end));
            queue.finishTaken();
        }
        return texts;
    }
    // Everything that waits, end to end.
    static std::string text(ReleaseQueue& queue) {
        std::string all;
        for (const auto& run : runs(queue))
            all += run;
        return all;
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
    // Ingests, and gives the notice the relay prints for a truncation the reader found.
    std::string ingestNoting(SourceReader& reader, ReleaseQueue& queue) {
        const std::uint32_t before = reader.truncations();
        auto outcome = reader.ingest(queue, 0);
        EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
        if (reader.truncations() == before)
            return "";
        EXPECT_EQ(reader.truncations(), before + 1);
        const Truncation& truncation = reader.lastTruncation();
        return truncationNotice(truncation.size, truncation.position) + "\n";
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
    EXPECT_EQ(text(queue), "new\r\nno line feed yet");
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
    const Instant first = *queue.front();
    EXPECT_EQ(runs(queue), (Lines{"abc", "def\n"})); // two instants, the earlier first
    EXPECT_GT(monotonicNow(), first);
}

TEST_F(SourceReaderTest, LinesLongerThanAReadArriveWhole) {
    writeFile(source, "");
    SourceReader reader = follow();
    const std::string longLine = std::string(20'000, 'x') + "\n";
    const std::string longer = std::string(3 * SourceReadBytes, 'y') + "\n";
    appendFile(source, "short\n" + longLine + longer + "tail");
    ReleaseQueue queue;
    ingestAll(reader, queue);
    EXPECT_TRUE(text(queue) == "short\n" + longLine + longer + "tail");
}

// A backlog larger than a slice is read over several calls, whole and in order.
TEST_F(SourceReaderTest, LargeBacklogIsReadInSlices) {
    writeFile(source, "");
    SourceReader reader = follow();
    std::string backlog;
    for (int i = 0; backlog.size() < 2 * IngestSliceBytes + 12'345; ++i)
        backlog += "entry " + std::to_string(i) +
                   std::string(static_cast<std::size_t>(i % 150), '.') + "\n";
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
    EXPECT_TRUE(text(queue) == backlog);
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
    queue.takeDue(monotonicNow() + std::chrono::seconds(10));
    queue.finishTaken();
    EXPECT_EQ(*queue.front(), Instant::max()); // saturated: never due
}

TEST_F(SourceReaderTest, TruncationIsAnnouncedAndReadingRestarts) {
    writeFile(source, "");
    SourceReader reader = follow();
    ReleaseQueue queue;
    appendFile(source, std::string(119, 'a') + "\n");
    EXPECT_EQ(ingestNoting(reader, queue), "");
    ASSERT_EQ(::truncate(source.c_str(), 0), 0);
    EXPECT_EQ(ingestNoting(reader, queue),
              "File truncation detected (size 0 < position 120), resetting reader\n");
    appendFile(source, "after\n");
    EXPECT_EQ(ingestNoting(reader, queue), "");
    EXPECT_EQ(text(queue), std::string(119, 'a') + "\nafter\n");
}

TEST_F(SourceReaderTest, EqualSizeOrNothingReadIsNoTruncation) {
    writeFile(source, "");
    SourceReader reader = follow();
    ReleaseQueue queue;
    ASSERT_EQ(::truncate(source.c_str(), 0), 0); // size 0, position 0
    EXPECT_EQ(ingestNoting(reader, queue), "");
    appendFile(source, "12345\n");
    EXPECT_EQ(ingestNoting(reader, queue), "");
    ASSERT_EQ(::chmod(source.c_str(), 0600), 0); // an event without new data
    EXPECT_EQ(ingestNoting(reader, queue), "");
    EXPECT_EQ(text(queue), "12345\n");
}

// Rotation by renaming: the reader keeps reading the file it holds to its end; the new, shorter
// file under the path causes neither a re-read of the old one nor an error.
TEST_F(SourceReaderTest, RenamedSourceIsFollowedWithoutDuplicates) {
    writeFile(source, "");
    SourceReader reader = follow();
    ReleaseQueue queue;
    appendFile(source, "one\n");
    EXPECT_EQ(ingestNoting(reader, queue), "");
    ASSERT_EQ(::rename(source.c_str(), path("source.log.1").c_str()), 0);
    EXPECT_EQ(ingestNoting(reader, queue), ""); // the path names nothing now
    appendFile(path("source.log.1"), "two\n");
    writeFile(source, ""); // the new log
    EXPECT_EQ(ingestNoting(reader, queue), "");
    appendFile(source, "new file\n");
    EXPECT_EQ(ingestNoting(reader, queue), "");
    EXPECT_EQ(text(queue), "one\ntwo\n");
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
    EXPECT_EQ(ingestNoting(reader, queue), "");
    EXPECT_EQ(text(queue), "last words\n");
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
    EXPECT_EQ(runs(queue), (Lines{"caf", "\xc3\xa9 ok\n", "\xe2\x82\xac\n"}));
}

TEST_F(SourceReaderTest, InvalidTextFailsTheIngest) {
    writeFile(source, "");
    SourceReader reader = follow();
    appendFile(source, "good\nbad \xff here\nnever\n");
    ReleaseQueue queue;
    auto outcome = reader.ingest(queue, 0);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "stream did not contain valid UTF-8");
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

struct BudgetStep {
    std::string appended;
    std::string queued; // what the queue holds after the ingest, end to end
    bool releaseAll;    // then everything queued is written, making room
};

// A line fits when the text held stays within the budget; one that does not is dropped whole
// and silently, and the line after it is read as usual.
TEST_F(SourceReaderTest, LinesBeyondTheBudgetAreDroppedWhole) {
    const std::string a75 = std::string(75, 'a') + "\n";
    const std::string b23 = std::string(23, 'b') + "\n";
    const std::string c99 = std::string(99, 'c') + "\n";
    const std::vector<BudgetStep> steps = {
        {a75 + b23, a75 + b23, false},                              // exactly the budget
        {"d\n", a75 + b23, true},                                   // one byte more: dropped
        {std::string(100, 'e') + "\n" + c99, c99, true},            // 101 bytes dropped, 100 fit
        {"tail " + std::string(200, 'f') + "\nok\n", "ok\n", true}, // longer than the room
    };
    writeFile(source, "");
    SourceReader reader = follow();
    ReleaseQueue queue(100);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.appended.substr(0, 8));
        appendFile(source, step.appended);
        ingestAll(reader, queue);
        EXPECT_EQ(queue.queuedBytes(), step.queued.size());
        if (step.releaseAll) {
            EXPECT_EQ(text(queue), step.queued);
        }
    }
}

// The bookkeeping has a budget too: a line that would need a run beyond it is dropped like one
// that does not fit.
TEST_F(SourceReaderTest, LinesBeyondTheRunBudgetAreDropped) {
    writeFile(source, "");
    SourceReader reader = follow();
    ReleaseQueue queue(1000, 4);
    for (const std::string line : {"1\n", "2\n", "3\n", "4\n"}) {
        appendFile(source, line);
        ingestAll(reader, queue);
    }
    EXPECT_EQ(text(queue), "1\n2\n3\n");
    appendFile(source, "5\n");
    ingestAll(reader, queue);
    EXPECT_EQ(text(queue), "5\n");
}

// Once part of a line is queued (its start was read at the end of the file), the rest is never
// dropped: reading pauses while the queue is full and resumes as room is made, so the line
// comes out whole, in several runs, never spliced.
TEST_F(SourceReaderTest, LinePartlyQueuedIsNeverSpliced) {
    writeFile(source, "");
    SourceReader reader = follow();
    ReleaseQueue queue(100);
    appendFile(source, std::string(60, 'q') + "\nHEAD-");
    ASSERT_EQ(*reader.ingest(queue, 0), IngestEnd::endOfFile);
    const std::string middle(150, 'm');
    appendFile(source, middle);
    appendFile(source, "-TAIL\nnext\n");
    std::string written;
    for (int round = 0; round < 20; ++round) {
        auto outcome = reader.ingest(queue, 0);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_LE(queue.queuedBytes(), 100u);
        const TakenText taken = queue.takeDue(Instant::max());
        written += queue.copy(taken.begin, taken.end);
        queue.finishTaken();
        if (*outcome == IngestEnd::endOfFile)
            break;
        EXPECT_EQ(*outcome, IngestEnd::waitingForRoom);
    }
    EXPECT_EQ(written, std::string(60, 'q') + "\nHEAD-" + middle + "-TAIL\nnext\n");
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
    EXPECT_EQ(text(queue), "after\n");

    appendFile(source, std::string(50'000, 'h') + "\xff\n");
    auto outcome = reader.ingest(queue, 0);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "stream did not contain valid UTF-8");
}

} // namespace
} // namespace tarnwick
