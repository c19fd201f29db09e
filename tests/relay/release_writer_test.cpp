// The batch writer on its own: what is due is written as one batch, in queue order, and how far
// it reached each file is told. Real files; the instants are the test's, nothing waits.
#include "relay/release_writer.hpp"
#include "support/test_support.hpp"

#include <map>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::readFile;

class ReleaseWriterTest : public testing::TempDir {
  protected:
    void SetUp() override {
        TempDir::SetUp();
        destination_ = path("out");
    }

    // With `recording`, a state file to store records in.
    void make(bool recording = false) {
        if (recording) {
            StateRecord initial;
            initial.sourcePath = "/src";
            auto created = StateFile::create(path("state"), initial);
            ASSERT_TRUE(created);
            state_.emplace(std::move(*created));
        }
        writer_.emplace(destination_, state_ ? &*state_ : nullptr, std::nullopt);
    }

    // Queues `text` from source file `file`, due at `releaseAt`.
    void queueLine(const std::string& text, Instant releaseAt, std::uint32_t file = 0) {
        offsets_[file] += text.size();
        ASSERT_TRUE(queue_.push(text, releaseAt, {offsets_[file], file, 0}));
    }

    // Writes what is due by `now`; gives how far it reached each file.
    std::map<std::uint32_t, std::uint64_t> writeDue(Instant now) {
        auto written = writer_->writeDue(queue_, now, files_);
        EXPECT_TRUE(written) << (written ? "" : written.error().message());
        std::map<std::uint32_t, std::uint64_t> reach;
        if (written)
            for (const SourceMark& mark : written->reach())
                reach[mark.file] = mark.offset;
        return reach;
    }

    const Instant start_ = monotonicNow();
    std::string destination_;
    std::map<std::uint32_t, std::uint64_t> offsets_;
    std::optional<StateFile> state_;
    ReleaseQueue queue_;
    RelaySettings settings_;
    FollowedFiles files_{settings_, monotonicClock(), queue_};
    std::optional<ReleaseWriter> writer_;
};

// A batch takes every run due by its instant and none after, in queue order; their text is free
// at once, and the next batch falls due with the oldest run left.
TEST_F(ReleaseWriterTest, ABatchWritesEveryRunDueAndNoneLater) {
    make();
    queueLine("a\n", start_ - 1s);
    queueLine("b\n", start_);
    queueLine("c\n", start_ + 1s, 1);
    queueLine("d\n", start_ + 2s);
    EXPECT_EQ(writer_->nextDue(queue_), start_ - 1s);
    EXPECT_EQ(writeDue(start_), (std::map<std::uint32_t, std::uint64_t>{{0, 4}}));
    EXPECT_EQ(readFile(destination_), "a\nb\n");
    EXPECT_EQ(queue_.waitingBytes(), 4u);
    EXPECT_EQ(writer_->nextDue(queue_), start_ + 1s);
    EXPECT_EQ(writeDue(start_ + 2s), (std::map<std::uint32_t, std::uint64_t>{{0, 6}, {1, 2}}));
    EXPECT_EQ(readFile(destination_), "a\nb\nc\nd\n");
    EXPECT_EQ(queue_.queuedBytes(), 0u);
    EXPECT_FALSE(writer_->nextDue(queue_));
    // Only a record carries the destination: without a state file no batch reads it back.
    EXPECT_FALSE(writer_->destination());
}

// Due text of more files than one batch tells the reach of is written over several batches,
// each once and in order, and every file's reach is told: none is dropped untold.
TEST_F(ReleaseWriterTest, DueTextOfMoreFilesThanABatchTellsIsWrittenOverSeveral) {
    make();
    std::string expected;
    for (std::uint32_t i = 0; i < 3 * MaxTakenMarks + 2; ++i) {
        const std::string line = std::to_string(i) + "\n";
        queueLine(line, start_ + std::chrono::nanoseconds(i), i);
        expected += line;
    }
    std::map<std::uint32_t, std::uint64_t> reach;
    int batches = 0;
    while (writer_->nextDue(queue_)) {
        const auto batch = writeDue(start_ + 1s);
        EXPECT_LE(batch.size(), MaxTakenMarks);
        reach.insert(batch.begin(), batch.end());
        ASSERT_LT(++batches, 100);
    }
    EXPECT_EQ(readFile(destination_), expected);
    EXPECT_EQ(reach, offsets_);
}

// Held, no batch falls due however long its runs have waited; released, they are due at once.
TEST_F(ReleaseWriterTest, AHeldWriterHasNothingDue) {
    make();
    queueLine("a\n", start_ - 1s);
    writer_->hold(true);
    EXPECT_FALSE(writer_->nextDue(queue_));
    writer_->hold(false);
    EXPECT_EQ(writer_->nextDue(queue_), start_ - 1s);
}

// A discard drops everything queued, never to be written, and says whether a line feed of no
// source was among it: the relay queues that again, since its line is still open.
TEST_F(ReleaseWriterTest, ADiscardDropsEverythingQueuedAndTellsALineFeedOfNoSource) {
    make();
    for (const bool lineEnd : {true, false}) {
        SCOPED_TRACE(lineEnd ? "with a line feed of no source" : "without");
        if (lineEnd) {
            ASSERT_TRUE(queue_.pushLineEnd(start_));
        }
        queueLine("a\n", start_);
        EXPECT_EQ(ReleaseWriter::discardHeld(queue_), lineEnd);
        EXPECT_EQ(queue_.queuedBytes(), 0u);
        EXPECT_FALSE(writer_->nextDue(queue_));
    }
    queueLine("b\n", start_);
    (void)writeDue(start_);
    EXPECT_EQ(readFile(destination_), "b\n"); // had anything dropped been written, it came first
}

// With a state file, a record is stored at once with the destination as the last batch left it.
TEST_F(ReleaseWriterTest, ARecordCarriesTheDestinationAsTheLastBatchLeftIt) {
    make(true);
    queueLine("abc\n", start_);
    (void)writeDue(start_);
    ASSERT_TRUE(writer_->destination());
    EXPECT_EQ(writer_->destination()->size, 4u);
    StateRecord record;
    record.sourcePath = "/stored";
    ASSERT_TRUE(writer_->store(record));
    auto read = StateFile::read(path("state"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->record.sourcePath, "/stored");
    EXPECT_EQ(read->record.destination, writer_->destination());
}

// A batch that fails tells why, and the destination is left as it was.
TEST_F(ReleaseWriterTest, AFailedBatchTellsWhy) {
    destination_ = path("missing/out");
    make();
    queueLine("a\n", start_);
    EXPECT_FALSE(writer_->writeDue(queue_, start_, files_));
    EXPECT_FALSE(testing::exists(destination_));
}

} // namespace
} // namespace tarnwick
