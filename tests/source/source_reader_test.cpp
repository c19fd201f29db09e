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

// A restart resumes where the destination ends, perhaps inside a line relayed in part: the line
// is open until its end is read, as it was before the stop.
TEST_F(SourceReaderTest, AReaderResumedInsideALineHasItOpen) {
    const struct {
        std::uint64_t offset;
        bool open;
    } cases[] = {{0, false}, {4, false}, {7, true}, {9, true}};
    writeFile(source, "A 1\nhalf-B");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        auto reader =
            SourceReader::resume(UniqueFd(::open(source.c_str(), O_RDONLY | O_CLOEXEC)), c.offset);
        ASSERT_TRUE(reader.has_value()) << reader.error().message();
        EXPECT_EQ(reader->lineOpen(), c.open);
    }
}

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

Fingerprint fingerprintOfText(std::string_view text) {
    text = text.substr(0, FingerprintBytes);
    return {fnv1a64(std::as_bytes(std::span(text))), static_cast<std::uint32_t>(text.size())};
}

// A file is known by its first bytes. Taken from the file after a read, they can already be
// another text's: copied and truncated in between, the file would name a copy it no longer
// matches. The reader's fingerprint is of the bytes it read, whatever the file holds later.
TEST_F(SourceReaderTest, TheFingerprintIsOfWhatWasReadWhateverTheFileBecomes) {
    writeFile(source, "");
    SourceReader reader = follow();
    ReleaseQueue queue;
    appendFile(source, "abc");
    EXPECT_EQ(ingestNoting(reader, queue), "");
    EXPECT_EQ(reader.headRead(), fingerprintOfText("abc"));
    appendFile(source, "def\n"); // the rest of the line, not read yet
    auto now = fingerprintAfterReading(reader.descriptor(), *reader.headRead());
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(*now, fingerprintOfText("abcdef\n")) << "the file still begins with what was read";

    ASSERT_EQ(::truncate(source.c_str(), 0), 0);
    appendFile(source, "x\n");
    EXPECT_EQ(reader.headRead(), fingerprintOfText("abc"));
    now = fingerprintAfterReading(reader.descriptor(), *reader.headRead());
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(*now, fingerprintOfText("abc")) << "another text's first bytes are not taken";

    EXPECT_NE(ingestNoting(reader, queue), ""); // the truncation
    EXPECT_EQ(ingestNoting(reader, queue), "");
    EXPECT_EQ(reader.headRead(), fingerprintOfText("x\n"));

    const std::string longer(3000, 'l');
    appendFile(source, longer);
    ingestAll(reader, queue);
    EXPECT_EQ(reader.headRead(), fingerprintOfText("x\n" + longer));
}

TEST_F(SourceReaderTest, AResumedReaderGoesOnWithTheFingerprintItWasGiven) {
    writeFile(source, "abcdef\n");
    const auto resumed = [&](std::uint64_t offset, std::optional<Fingerprint> head) {
        auto reader = SourceReader::resume(UniqueFd(::open(source.c_str(), O_RDONLY | O_CLOEXEC)),
                                           offset, SourceEncoding::utf8, head);
        EXPECT_TRUE(reader.has_value());
        ReleaseQueue queue;
        ingestAll(*reader, queue);
        return reader->headRead();
    };
    EXPECT_EQ(resumed(0, std::nullopt), fingerprintOfText("abcdef\n"));
    EXPECT_EQ(resumed(3, fingerprintOfText("abc")), fingerprintOfText("abcdef\n"));
    EXPECT_EQ(resumed(3, fingerprintOfText("abcde")), fingerprintOfText("abcdef\n"));
    EXPECT_EQ(resumed(3, fingerprintOfText("ab")), fingerprintOfText("abcdef\n"))
        << "the bytes it was not given are read at once";
    EXPECT_EQ(resumed(3, std::nullopt), fingerprintOfText("abcdef\n"));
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

// A clock the test sets.
class SetClock final : public Clock {
  public:
    Instant now() const override { return now_; }
    void park(Parker&, std::optional<Instant>) override {}
    void set(std::chrono::nanoseconds since) { now_ = Instant(since); }

  private:
    Instant now_{};
};

// The relay's part, with everything due at once: writes what waits, reads claimed bytes in while
// there is room, and reads on; until nothing is left. Gives what was written, checking that
// the queue never held more than its budget.
std::string relayAll(SourceReader& reader, ReleaseQueue& queue, std::uint64_t budget,
                     std::uint64_t delaySecs = 0, const Clock& clock = monotonicClock()) {
    std::string written;
    for (int round = 0; round < 100'000; ++round) {
        EXPECT_LE(queue.queuedBytes(), budget);
        const TakenText taken = queue.takeDue(Instant::max());
        written += queue.copy(taken.begin, taken.end);
        queue.finishTaken();
        while (queue.overflowing()) {
            auto read = reader.readIn(queue, queue.frontClaim());
            EXPECT_TRUE(read) << read.error().message();
            if (!read || *read == IngestEnd::waitingForRoom)
                break;
            if (*read == IngestEnd::endOfFile)
                queue.popClaim();
        }
        auto outcome = reader.ingest(queue, delaySecs, clock);
        EXPECT_TRUE(outcome) << outcome.error().message();
        if (!outcome)
            break;
        if (*outcome == IngestEnd::endOfFile && queue.isEmpty() && !queue.overflowing())
            return written;
    }
    ADD_FAILURE() << "never drained";
    return written;
}

// Nothing is dropped when the queue is full: the bytes stay in the file, claimed, and are read in
// as room is made, in order, whatever the lines look like against the budget.
TEST_F(SourceReaderTest, AFullQueueLeavesTheRestInTheFileAndLosesNothing) {
    const std::string a75 = std::string(75, 'a') + "\n";
    const std::string b23 = std::string(23, 'b') + "\n";
    const struct {
        const char* name;
        std::uint64_t budget;
        std::uint64_t runBudget;
        std::string appended;
    } cases[] = {
        {"exactly the budget", 100, 100, a75 + b23},
        {"one byte more", 100, 100, a75 + b23 + "d\n"},
        {"a line longer than the budget", 100, 100,
         "x\n" + std::string(250, 'e') + "\n" + a75 + "no line feed yet"},
        {"more runs than the run budget", 1000, 4, "1\n2\n3\n4\n5\n6\n7\n"},
        {"many budgets' worth", 100, 100,
         [] {
             std::string lines;
             for (int i = 0; i < 300; ++i)
                 lines += "line " + std::to_string(i) + "\n";
             return lines;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(source, "");
        SourceReader reader = follow();
        ReleaseQueue queue(c.budget, c.runBudget);
        // Appended in three pieces, each ingested before the next: the overflow starts mid-way.
        const std::size_t third = c.appended.size() / 3;
        appendFile(source, c.appended.substr(0, third));
        ASSERT_TRUE(reader.ingest(queue, 0));
        appendFile(source, c.appended.substr(third, third));
        ASSERT_TRUE(reader.ingest(queue, 0));
        appendFile(source, c.appended.substr(2 * third));
        EXPECT_EQ(relayAll(reader, queue, c.budget), c.appended);
    }
}

// A claimed byte is due `delay` after the ingest that saw it, never earlier; claims of one file a
// few milliseconds apart become one, due at the later instant.
TEST_F(SourceReaderTest, ClaimedBytesAreDueWhenTheyWereSeenPlusTheDelay) {
    writeFile(source, "");
    SourceReader reader = follow();
    ReleaseQueue queue(10);
    SetClock clock;
    using std::chrono::milliseconds;
    const auto appendAt = [&](milliseconds when, const std::string& text) {
        clock.set(when);
        appendFile(source, text);
        ASSERT_TRUE(reader.ingest(queue, 1, clock));
    };
    appendAt(milliseconds(0), "0123456789"); // fills the queue
    appendAt(milliseconds(1), "abc\n");      // claimed, due at 1.001 s
    appendAt(milliseconds(4), "def\n");      // joins it: due at 1.004 s
    appendAt(milliseconds(20), "ghi\n");     // a claim of its own, due at 1.020 s
    ASSERT_EQ(queue.claimCount(), 2u);
    std::vector<std::pair<std::string, Instant>> released;
    while (!queue.isEmpty() || queue.overflowing()) {
        while (queue.overflowing()) {
            auto read = reader.readIn(queue, queue.frontClaim());
            ASSERT_TRUE(read);
            if (*read != IngestEnd::endOfFile)
                break;
            queue.popClaim();
        }
        const Instant due = *queue.front();
        const TakenText taken = queue.takeDue(due);
        released.emplace_back(queue.copy(taken.begin, taken.end), due);
        queue.finishTaken();
    }
    const auto at = [](milliseconds when) { return Instant(std::chrono::seconds(1) + when); };
    EXPECT_EQ(released, (std::vector<std::pair<std::string, Instant>>{
                            {"0123456789", at(milliseconds(0))},
                            {"abc\ndef\n", at(milliseconds(4))},
                            {"ghi\n", at(milliseconds(20))},
                        }));
}

// A line far larger than the budget passes through in parts, never held whole, and is checked
// all the same when it is read in.
TEST_F(SourceReaderTest, HugeLinePassesThroughWithoutBeingKept) {
    writeFile(source, "");
    SourceReader reader = follow();
    ReleaseQueue queue(1000);
    const std::string huge = std::string(20'000'000, 'h') + "\nafter\n";
    appendFile(source, huge);
    EXPECT_EQ(relayAll(reader, queue, 1000), huge);
    EXPECT_LE(queue.storageBytes(), 4 * StorageBlockBytes); // a few blocks, never the line's ten

    appendFile(source, std::string(50'000, 'h') + "\xff\n");
    ASSERT_TRUE(reader.ingest(queue, 0)); // claimed, not read yet
    ASSERT_TRUE(queue.overflowing());
    (void)queue.takeDue(Instant::max());
    queue.finishTaken();
    auto outcome = reader.readIn(queue, queue.frontClaim());
    for (int i = 0; outcome && i < 1000 && *outcome != IngestEnd::endOfFile; ++i) {
        (void)queue.takeDue(Instant::max());
        queue.finishTaken();
        outcome = reader.readIn(queue, queue.frontClaim());
    }
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "stream did not contain valid UTF-8");
}

// Claimed bytes taken by a truncation are counted, and the claim on the old contents is read no
// more: the new contents are read from their start.
TEST_F(SourceReaderTest, ATruncationTellsTheClaimedBytesItTook) {
    writeFile(source, "");
    SourceReader reader = follow();
    ReleaseQueue queue(10);
    appendFile(source, "0123456789claimed\n");
    ASSERT_TRUE(reader.ingest(queue, 0));
    ASSERT_TRUE(queue.overflowing());
    writeFile(source, "new\n");
    ASSERT_TRUE(reader.ingest(queue, 0));
    EXPECT_EQ(reader.truncations(), 1u);
    EXPECT_EQ(reader.lastTruncation().position, 18u);
    EXPECT_EQ(reader.lastTruncation().readIn, 10u);
    EXPECT_EQ(relayAll(reader, queue, 10), "0123456789new\n");
}

} // namespace
} // namespace tarnwick
