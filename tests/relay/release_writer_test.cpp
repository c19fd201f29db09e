// The writer thread on its own: runs handed over ahead of their instants, written in order as
// they fall due, and when it wakes the relay. Real files; the clock is the real one or one the
// test steps, so nothing depends on timing.
#include "relay/release_writer.hpp"
#include "support/test_support.hpp"

#include <atomic>
#include <map>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::readFile;

// Time moves only when the test steps it; the writer looks at it every few milliseconds.
class SteppedClock final : public Clock {
  public:
    Instant now() const override { return Instant(Instant::duration(nanos_.load())); }
    void park(Parker& parker, std::optional<Instant>) override {
        parker.park(monotonicNow() + 5ms);
    }
    void step(std::chrono::nanoseconds by) { nanos_ += by.count(); }

  private:
    std::atomic<Instant::rep> nanos_{std::chrono::nanoseconds(1h).count()};
};

// Time moves only when the test steps it, and a thread parked on it stays parked until it is
// woken or the time it waits for is reached: what wakes it is counted, and a test can tell
// when it sleeps.
class SleepingClock final : public Clock {
  public:
    Instant now() const override { return Instant(Instant::duration(nanos_.load())); }
    void park(Parker& parker, std::optional<Instant> deadline) override {
        parkedUntil_.store(deadline.value_or(Instant::max()).time_since_epoch().count());
        while (!deadline || now() < *deadline)
            if (parker.park(monotonicNow() + 5ms)) {
                ++wakeUps_;
                break;
            }
        parkedUntil_.store(0);
    }
    void step(std::chrono::nanoseconds by) { nanos_ += by.count(); }
    // Whether a thread sleeps on it until `until`.
    bool parkedUntil(Instant until) const {
        return parkedUntil_.load() == until.time_since_epoch().count();
    }
    int wakeUps() const { return wakeUps_.load(); }

  private:
    // Behind the monotonic clock, so a wake-up set for one of its instants comes at once.
    std::atomic<Instant::rep> nanos_{std::chrono::nanoseconds(1ms).count()};
    std::atomic<Instant::rep> parkedUntil_{0};
    std::atomic<int> wakeUps_{0};
};

class ReleaseWriterTest : public testing::TempDir {
  protected:
    void SetUp() override {
        TempDir::SetUp();
        destination_ = path("out");
        auto parker = Parker::create();
        ASSERT_TRUE(parker);
        relay_.emplace(std::move(*parker));
    }

    // With `recording`, a state file to keep records in: the relay then has a record to keep up.
    void launch(Clock& clock = monotonicClock(), bool recording = false) {
        if (recording) {
            StateRecord initial;
            initial.sourcePath = "/src";
            auto created = StateFile::create(path("state"), initial);
            ASSERT_TRUE(created);
            state_.emplace(std::move(*created));
        }
        auto launched = ReleaseWriter::launch(clock, *relay_, destination_,
                                              state_ ? &*state_ : nullptr, std::nullopt);
        ASSERT_TRUE(launched);
        writer_ = std::move(*launched);
    }

    // Queues `text` from source file `file`, due at `releaseAt`.
    void queueLine(const std::string& text, Instant releaseAt, std::uint32_t file = 0) {
        offsets_[file] += text.size();
        ASSERT_TRUE(queue_.push(text, releaseAt, {offsets_[file], file, 0}));
    }

    // Whether the relay is woken within a generous limit.
    bool relayWoken(std::chrono::milliseconds limit = 20s) {
        const Instant until = monotonicNow() + limit;
        while (monotonicNow() < until)
            if (relay_->park(until))
                return true;
        return false;
    }

    // Hands over "a\n" due now, "b\n" half the lag limit later, then either "c\n" due as the
    // limit ends and "d\n" in an hour, or "c\n" in an hour; steps through the limit.
    void lagLimitWakesTheRelay(bool runDueAtTheEnd) {
        launch(stepped_, true);
        const Instant start = stepped_.now();
        queueLine("a\n", start - 1s);
        queueLine("b\n", start + RecordLagLimit / 2);
        queueLine("c\n", runDueAtTheEnd ? start + RecordLagLimit : start + 1h);
        if (runDueAtTheEnd)
            queueLine("d\n", start + 1h);
        (void)writer_->handOver(queue_, files_);
        stepped_.step(RecordLagLimit / 2);
        ASSERT_TRUE(eventually([&] { return readFile(destination_) == "a\nb\n"; }));
        EXPECT_FALSE(relayWoken(200ms));
        stepped_.step(RecordLagLimit / 2);
        const std::string written = runDueAtTheEnd ? "a\nb\nc\n" : "a\nb\n";
        ASSERT_TRUE(eventually([&] { return readFile(destination_) == written; }));
        ASSERT_TRUE(relayWoken());
        auto progress = writer_->collect(queue_);
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->nextDue, start + 1h);
        ASSERT_EQ(progress->reach().size(), 1u);
        EXPECT_EQ(progress->reach()[0].offset, written.size());
        stepped_.step(RecordLagLimit * 3);
        EXPECT_FALSE(relayWoken(200ms));
    }

    // Hands over a run due now and one due in an hour, the relay waiting for room or not;
    // gives whether the batch of the first woke the relay.
    bool firstBatchWakesTheRelay(bool waitingForRoom) {
        launch(stepped_);
        const Instant later = stepped_.now() + 1h;
        queueLine("now\n", stepped_.now() - 1s);
        queueLine("later\n", later);
        writer_->wants(waitingForRoom, false);
        (void)writer_->handOver(queue_, files_);
        EXPECT_TRUE(eventually([&] { return writer_->progressed(); }));
        EXPECT_EQ(readFile(destination_), "now\n");
        const bool woken = relayWoken(waitingForRoom ? 20s : 200ms);
        auto progress = writer_->collect(queue_);
        EXPECT_TRUE(progress);
        EXPECT_EQ(progress.value_or(WrittenProgress{}).nextDue, later);
        EXPECT_EQ(queue_.waitingBytes(), 6u);
        writer_.reset(); // the run not yet due is never written
        EXPECT_EQ(readFile(destination_), "now\n");
        return woken;
    }

    // Hands the writer a run due half a record interval on, and, once it sleeps until then, a
    // record to store by a record interval on (`batchInTime`) or before the run is due.
    void recordStored(bool batchInTime) {
        launch(sleeping_, true);
        const Instant start = sleeping_.now();
        const Instant due = start + RecordInterval / 2;
        queueLine("a\n", due);
        (void)writer_->handOver(queue_, files_);
        ASSERT_TRUE(eventually([&] { return sleeping_.parkedUntil(due); }));
        const int wakeUps = sleeping_.wakeUps();
        StateRecord record;
        record.sourcePath = "/stored";
        writer_->store(record, batchInTime ? start + RecordInterval : due - 1ms);
        const auto stored = [&] {
            auto read = StateFile::read(path("state"));
            return read && read->record.sourcePath == record.sourcePath;
        };
        if (batchInTime) {
            EXPECT_FALSE(eventually(stored, 200ms));
            EXPECT_EQ(sleeping_.wakeUps(), wakeUps);
        } else {
            EXPECT_TRUE(eventually(stored));
            EXPECT_EQ(sleeping_.wakeUps(), wakeUps + 1);
            EXPECT_EQ(readFile(destination_), ""); // nothing is due yet
        }
        sleeping_.step(RecordInterval / 2);
        EXPECT_TRUE(eventually(stored));
        EXPECT_TRUE(eventually([&] { return readFile(destination_) == "a\n"; }));
    }

    std::string destination_;
    SteppedClock stepped_;
    SleepingClock sleeping_;
    std::map<std::uint32_t, std::uint64_t> offsets_;
    std::optional<Parker> relay_;
    std::optional<StateFile> state_;
    ReleaseQueue queue_;
    RelaySettings settings_;
    FollowedFiles files_{settings_, monotonicClock(), queue_};
    std::unique_ptr<ReleaseWriter> writer_; // last: ends before the queue it reads
};

// Each run is written once it is due, in queue order, and the relay hears of it, at the latest
// when the writer has nothing left: then it collects how far each file is held and frees the text.
TEST_F(ReleaseWriterTest, HeldRunsAreWrittenInOrderOnceDue) {
    launch();
    const Instant now = monotonicNow();
    const Instant last = now + 300ms;
    queueLine("a\n", now - 1s);
    queueLine("b\n", now + 150ms);
    queueLine("c\n", last, 1);
    EXPECT_EQ(writer_->handOver(queue_, files_), now - 1s);
    EXPECT_TRUE(queue_.isEmpty());
    ASSERT_TRUE(eventually([&] { return readFile(destination_) == "a\nb\nc\n"; }));
    EXPECT_GE(monotonicNow(), last); // never early
    // A batch may wake the relay before the last (a record interval has passed): it collects
    // until the writer has run dry.
    std::map<std::uint32_t, std::uint64_t> reach;
    for (std::optional<Instant> nextDue = now; nextDue;) {
        ASSERT_TRUE(relayWoken());
        if (!writer_->progressed())
            continue;
        auto progress = writer_->collect(queue_);
        ASSERT_TRUE(progress);
        nextDue = progress->nextDue;
        for (const SourceMark& mark : progress->reach())
            reach[mark.file] = mark.offset;
    }
    EXPECT_EQ(reach, (std::map<std::uint32_t, std::uint64_t>{{0, 4}, {1, 2}}));
    EXPECT_EQ(queue_.queuedBytes(), 0u);
    // Only a record carries the destination: without a state file no batch reads it back.
    EXPECT_FALSE(writer_->destination());
}

// Held, the writer writes nothing, however long its runs have been due, and still stores the
// records it is given; released, it writes every run that fell due meanwhile at once, in order.
TEST_F(ReleaseWriterTest, AHeldWriterWritesNothingUntilReleased) {
    launch(stepped_, true);
    writer_->hold(true);
    const Instant start = stepped_.now();
    queueLine("a\n", start - 1s);
    queueLine("b\n", start + 1s);
    queueLine("c\n", start + 1h);
    (void)writer_->handOver(queue_, files_);
    stepped_.step(2s);
    StateRecord record;
    record.sourcePath = "/src";
    record.heldSince = 1'780'000'000;
    writer_->store(record, stepped_.now());
    ASSERT_TRUE(eventually([&] {
        auto read = StateFile::read(path("state"));
        return read && read->record.heldSince == record.heldSince;
    }));
    EXPECT_FALSE(testing::exists(destination_));
    writer_->hold(false);
    EXPECT_TRUE(eventually([&] { return readFile(destination_) == "a\nb\n"; }));
}

// A discard while held drops the runs the writer holds and those still queued, never to be
// written; the record stored after it is durable when storeDurably returns; text queued later
// is written as usual once released.
TEST_F(ReleaseWriterTest, ADiscardWhileHeldDropsEverythingWaitingAndLaterTextIsWritten) {
    launch(stepped_, true);
    writer_->hold(true);
    const Instant start = stepped_.now();
    queueLine("a\n", start - 1s);
    queueLine("b\n", start + 1s);
    (void)writer_->handOver(queue_, files_);
    queueLine("c\n", start + 1s); // not handed over yet
    EXPECT_FALSE(writer_->discardHeld(queue_));
    EXPECT_EQ(queue_.waitingBytes(), 0u);
    StateRecord record;
    record.sourcePath = "/src";
    record.heldSince = 1'780'000'000;
    ASSERT_TRUE(writer_->storeDurably(record));
    auto read = StateFile::read(path("state"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->record.heldSince, record.heldSince);
    writer_->hold(false);
    stepped_.step(2s);
    queueLine("d\n", stepped_.now());
    (void)writer_->handOver(queue_, files_);
    // Had anything dropped been written, it would come first.
    EXPECT_TRUE(eventually([&] { return readFile(destination_) == "d\n"; }))
        << readFile(destination_);
}

// A discard says when it dropped the line feed that ends a line whose rest is gone, handed over
// or still queued: the relay queues it again, since that line is still open in the destination.
TEST_F(ReleaseWriterTest, ADiscardTellsWhetherItDroppedALineFeedOfNoSource) {
    launch(stepped_);
    writer_->hold(true);
    for (const bool handedOver : {false, true}) {
        SCOPED_TRACE(handedOver ? "handed over" : "still queued");
        ASSERT_TRUE(queue_.push("\n", stepped_.now(), {0, NoSourceFile, 0}));
        queueLine("a\n", stepped_.now());
        if (handedOver)
            (void)writer_->handOver(queue_, files_);
        EXPECT_TRUE(writer_->discardHeld(queue_));
        EXPECT_EQ(queue_.waitingBytes(), 0u);
    }
    queueLine("b\n", stepped_.now());
    EXPECT_FALSE(writer_->discardHeld(queue_));
}

// While the writer holds runs still to come, a written batch does not wake the relay, which
// collects when it wakes anyway; unless it waits for room in the queue.
TEST_F(ReleaseWriterTest, ABatchLeavesTheRelayAsleepWhileMoreIsHeld) {
    EXPECT_FALSE(firstBatchWakesTheRelay(false));
}
TEST_F(ReleaseWriterTest, ABatchWakesTheRelayWaitingForRoom) {
    EXPECT_TRUE(firstBatchWakesTheRelay(true));
}

// With a state file, however quiet the sources, the relay is woken once the lag limit has
// passed since it last collected while a written batch waits, so the record keeps up with the
// destination: by the batch that falls due then, or, with the next run an hour off, by the
// limit's end itself. Told once: progress it was told of does not wake it again.
TEST_F(ReleaseWriterTest, ABatchTheLagLimitAfterTheLastCollectionWakesTheRelay) {
    lagLimitWakesTheRelay(true);
}
TEST_F(ReleaseWriterTest, TheLagLimitEndingAfterABatchWakesTheRelay) {
    lagLimitWakesTheRelay(false);
}

// Without a state file there is no record to keep up: batches written the lag limit and more
// after the last collection, with runs still held, leave the relay asleep, and so does the end of
// the limit (it collects when it wakes anyway); only the batch that leaves nothing held wakes
// it, so that it takes in everything before the tool goes idle.
TEST_F(ReleaseWriterTest, WithoutAStateFileOnlyTheLastBatchWakesTheRelay) {
    launch(stepped_);
    const Instant start = stepped_.now();
    const std::string lines[] = {"a\n", "b\n", "c\n", "d\n"};
    for (std::size_t i = 0; i < std::size(lines); ++i)
        queueLine(lines[i], start + RecordLagLimit * 2 * static_cast<int>(i));
    (void)writer_->handOver(queue_, files_);
    std::string written;
    for (std::size_t i = 0; i + 1 < std::size(lines); ++i) {
        written += lines[i];
        ASSERT_TRUE(eventually([&] { return readFile(destination_) == written; }));
        EXPECT_FALSE(relayWoken(200ms)) << "after " << lines[i];
        stepped_.step(RecordLagLimit); // the limit's end with the batch uncollected
        EXPECT_FALSE(relayWoken(200ms)) << "the limit after " << lines[i];
        stepped_.step(RecordLagLimit);
    }
    ASSERT_TRUE(eventually([&] { return readFile(destination_) == "a\nb\nc\nd\n"; }));
    ASSERT_TRUE(relayWoken());
    auto progress = writer_->collect(queue_);
    ASSERT_TRUE(progress);
    EXPECT_FALSE(progress->nextDue);
    ASSERT_EQ(progress->reach().size(), 1u);
    EXPECT_EQ(progress->reach()[0].offset, 8u);
    EXPECT_EQ(queue_.queuedBytes(), 0u);
    stepped_.step(RecordLagLimit * 3);
    EXPECT_FALSE(relayWoken(200ms)); // idle
}

// A record is stored by the instant the relay gives with it. When the writer's next batch comes
// by then, that wake-up stores it, before the batch, and the record costs none of its own;
// otherwise the writer is woken for it at once. A steady stream's reads are thus recorded
// without a wake-up beside the batches.
TEST_F(ReleaseWriterTest, ARecordTheNextBatchStoresInTimeWakesNoOne) {
    recordStored(true);
}
TEST_F(ReleaseWriterTest, ARecordTheNextBatchWouldStoreTooLateWakesTheWriter) {
    recordStored(false);
}

// More runs than the writer holds, and due text from more files than one collection tells of:
// everything arrives once, in order, over several hand-overs and collections.
TEST_F(ReleaseWriterTest, EverythingArrivesInOrderBeyondWhatOneHandOverHolds) {
    launch();
    std::string expected;
    const Instant start = monotonicNow() - 1h;
    const std::size_t count = 2 * WriterRunCapacity + 10;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string line = std::to_string(i) + "\n";
        // Distinct instants, and files in turn, so no two runs merge.
        queueLine(line, start + std::chrono::nanoseconds(i),
                  static_cast<std::uint32_t>(i % (3 * MaxTakenMarks)));
        expected += line;
    }
    std::map<std::uint32_t, std::uint64_t> reach;
    (void)writer_->handOver(queue_, files_);
    EXPECT_TRUE(writer_->full());
    while (readFile(destination_).size() < expected.size() || queue_.queuedBytes() > 0) {
        writer_->wants(false, writer_->full() && !queue_.isEmpty());
        ASSERT_TRUE(relayWoken());
        if (!writer_->progressed())
            continue;
        auto progress = writer_->collect(queue_);
        ASSERT_TRUE(progress);
        for (const SourceMark& mark : progress->reach())
            reach[mark.file] = std::max(reach[mark.file], mark.offset);
        (void)writer_->handOver(queue_, files_);
    }
    EXPECT_EQ(readFile(destination_), expected);
    EXPECT_EQ(reach, offsets_);
}

// A batch that fails ends the writer: the relay is woken with the failure, and nothing more
// is written.
TEST_F(ReleaseWriterTest, AFailedBatchIsTheLastOne) {
    destination_ = path("missing/out");
    launch();
    queueLine("a\n", monotonicNow() - 1s);
    (void)writer_->handOver(queue_, files_);
    ASSERT_TRUE(relayWoken());
    ASSERT_TRUE(eventually([&] { return writer_->progressed(); }));
    EXPECT_FALSE(writer_->collect(queue_));
    std::filesystem::create_directory(path("missing"));
    queueLine("b\n", monotonicNow() - 1s);
    (void)writer_->handOver(queue_, files_);
    EXPECT_FALSE(relayWoken(200ms));
    EXPECT_FALSE(testing::exists(destination_));
}

} // namespace
} // namespace tarnwick
