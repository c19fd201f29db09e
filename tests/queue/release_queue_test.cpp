#include "queue/release_queue.hpp"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <vector>

namespace tarnwick {
namespace {

Instant at(std::int64_t nanos) {
    return Instant(Instant::duration(nanos));
}

// Takes what is due at `instant` as a batch would, and gives its text once written.
std::string release(ReleaseQueue& queue, Instant instant) {
    const TakenText taken = queue.takeDue(instant);
    std::string text = queue.copy(taken.begin, taken.end);
    queue.finishTaken();
    return text;
}

TEST(ReleaseQueue, EmptyQueueHasNoFront) {
    ReleaseQueue queue;
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_FALSE(queue.front().has_value());
    EXPECT_EQ(queue.queuedBytes(), 0u);
}

// Taken text still counts against the budget until it has been written: the memory it holds
// is not free before then.
TEST(ReleaseQueue, TextCountsUntilItsBatchHasFinished) {
    ReleaseQueue queue;
    ASSERT_TRUE(queue.push(std::string(10, 'a'), at(1)));
    ASSERT_TRUE(queue.push(std::string(20, 'b'), at(2)));
    ASSERT_TRUE(queue.push(std::string(30, 'c'), at(3)));
    EXPECT_EQ(queue.queuedBytes(), 60u);
    const TakenText first = queue.takeDue(at(1));
    EXPECT_EQ(queue.copy(first.begin, first.end), std::string(10, 'a'));
    EXPECT_EQ(queue.queuedBytes(), 60u);
    EXPECT_EQ(queue.front(), at(2));
    queue.finishTaken();
    EXPECT_EQ(queue.queuedBytes(), 50u);
}

// Equal instants are due (the comparison is "at or before"); the scan stops at the first run
// that is not due; runs that share an instant and a file merge into one.
TEST(ReleaseQueue, TakeDueTakesExactlyTheDueRunsAsOneRange) {
    ReleaseQueue queue;
    ASSERT_TRUE(queue.push("a\n", at(10), {2, 0}));
    ASSERT_TRUE(queue.push("bc\n", at(20), {5, 0}));
    ASSERT_TRUE(queue.push("def\n", at(20), {9, 0}));
    ASSERT_TRUE(queue.push("late\n", at(21), {14, 0}));
    EXPECT_EQ(queue.runCount(), 3u);
    EXPECT_EQ(release(queue, at(9)), "");
    const TakenText taken = queue.takeDue(at(20));
    EXPECT_EQ(queue.copy(taken.begin, taken.end), "a\nbc\ndef\n");
    EXPECT_EQ(taken.reach()[0].offset, 9u); // where the taken text ends in its file
    queue.finishTaken();
    EXPECT_EQ(queue.queuedBytes(), 5u);
    EXPECT_EQ(queue.front(), at(21));
}

// While a rotated file is read out beside the new one, a batch tells how far it reaches into
// each of them.
TEST(ReleaseQueue, TakenTextTellsWhereItEndsInEachFile) {
    ReleaseQueue queue;
    ASSERT_TRUE(queue.push("old 1\n", at(1), {6, 1}));
    ASSERT_TRUE(queue.push("new 1\n", at(2), {6, 2}));
    ASSERT_TRUE(queue.push("old 2\n", at(3), {12, 1}));
    ASSERT_TRUE(queue.push("new 2\n", at(4), {12, 2}));
    ASSERT_TRUE(queue.push("old again\n", at(5), {10, 1, 1})); // after a truncation
    TakenText taken = queue.takeDue(at(3));
    ASSERT_EQ(taken.reach().size(), 2u);
    EXPECT_EQ(taken.reach()[0].file, 1u);
    EXPECT_EQ(taken.reach()[0].offset, 12u);
    EXPECT_EQ(taken.reach()[1].file, 2u);
    EXPECT_EQ(taken.reach()[1].offset, 6u);
    queue.finishTaken();
    taken = queue.takeDue(at(5));
    ASSERT_EQ(taken.reach().size(), 2u);
    EXPECT_EQ(taken.reach()[0].offset, 12u);
    EXPECT_EQ(taken.reach()[1].generation, 1u);
    EXPECT_EQ(taken.reach()[1].offset, 10u);
}

struct BudgetCase {
    std::string name;
    std::uint64_t maxBytes;
    std::uint64_t maxRuns;
    std::vector<std::size_t> pushed; // lengths, each its own run
    std::size_t space;               // what readSpace offers afterwards
};

// The text budget is exact; the run budget keeps two runs in hand for a read in progress.
TEST(ReleaseQueue, ReadSpaceStaysWithinBothBudgets) {
    const std::vector<BudgetCase> cases = {
        {"empty", 100, 100, {}, 100},
        {"24 bytes of room", 100, 100, {76}, 24},
        {"exact fit leaves none", 100, 100, {76, 24}, 0},
        {"limited by the read", 1 << 20, 100, {}, 4096},
        {"runs: two left", 1000, 5, {1, 1, 1}, 997},
        {"runs: one left is none", 1000, 5, {1, 1, 1, 1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseQueue queue(c.maxBytes, c.maxRuns);
        std::int64_t instant = 0;
        for (std::size_t length : c.pushed)
            ASSERT_TRUE(queue.push(std::string(length, 'x'), at(++instant)));
        EXPECT_EQ(queue.readSpace(4096).size(), std::min<std::size_t>(c.space, 4096));
    }
    ReleaseQueue full(100);
    ASSERT_TRUE(full.push(std::string(100, 'x'), at(1)));
    EXPECT_FALSE(full.push("y", at(2)));
}

// Text read into place at the back is open until admitted; dropping open text gives it back.
TEST(ReleaseQueue, OpenTextIsReadInPlace) {
    ReleaseQueue queue(64);
    auto read = [&](std::string_view bytes) {
        const auto space = queue.readSpace(bytes.size());
        ASSERT_EQ(space.size(), bytes.size());
        std::copy(bytes.begin(), bytes.end(), space.begin());
        queue.extend(bytes.size());
    };
    read("first\nsec");
    EXPECT_EQ(queue.openBytes(), 9u);
    queue.admit(6, at(1), {6, 0});
    read("ond\xe2");
    queue.dropOpen(1); // a character cut short, read again later
    queue.admit(queue.openBytes(), at(2), {12, 0});
    read("dropped");
    queue.dropOpen(7);
    EXPECT_EQ(queue.queuedBytes(), 12u);
    EXPECT_EQ(release(queue, at(1)), "first\n");
    EXPECT_EQ(release(queue, at(2)), "second");
    EXPECT_TRUE(queue.isEmpty());
}

// Reading into a fresh block maps its pages ahead of the reads, but never more than a quarter of
// what the block holds (and the page being filled): a lone short line costs one page, and a
// thousand idle instances do not each hold pages nobody reads into.
TEST(ReleaseQueue, AFreshBlockIsMappedAheadOfItsReadsWithinAQuarter) {
    constexpr std::size_t Page = 4096;
    ReleaseQueue queue;
    const char* block = nullptr;
    auto residentBytes = [&] {
        std::vector<unsigned char> pages(StorageBlockBytes / Page);
        EXPECT_EQ(::mincore(const_cast<char*>(block), StorageBlockBytes, pages.data()), 0);
        return static_cast<std::size_t>(std::count_if(pages.begin(), pages.end(),
                                                      [](unsigned char p) { return p & 1; })) *
               Page;
    };
    std::size_t held = 0;
    for (const std::size_t length : {100UL, 900UL, 3000UL, 5000UL, 20000UL, 100000UL, 1000000UL}) {
        SCOPED_TRACE(held);
        const auto space = queue.readSpace(length);
        ASSERT_EQ(space.size(), length);
        if (!block)
            block = space.data();
        std::fill(space.begin(), space.end(), 'x');
        queue.extend(length);
        held += length;
        queue.admit(queue.openBytes(), at(1), {held, 0});
        const std::size_t resident = residentBytes();
        EXPECT_GE(resident, held);
        EXPECT_LE(resident, std::max(Page, (held + held / 4 + Page - 1) / Page * Page));
    }
}

// Runs of many sizes, some longer than a storage block, taken while more arrive: the text comes
// out whole and in order however often the storage grew or wrapped in between.
TEST(ReleaseQueue, KeepsOrderAcrossGrowthAndReuse) {
    ReleaseQueue queue;
    std::uint64_t pushed = 0;
    std::uint64_t taken = 0;
    auto textFor = [](std::uint64_t n) {
        const std::size_t length = n % 997 == 0 ? StorageBlockBytes + n : 1 + (n * 7919) % 300;
        return std::string(length, static_cast<char>('a' + n % 26)) + std::to_string(n);
    };
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 500; ++i, ++pushed)
            ASSERT_TRUE(queue.push(textFor(pushed), at(static_cast<std::int64_t>(pushed))));
        const std::uint64_t keep = round % 5 == 4 ? 0 : 300;
        while (pushed - taken > keep) {
            ASSERT_EQ(queue.front(), at(static_cast<std::int64_t>(taken)));
            ASSERT_EQ(release(queue, at(static_cast<std::int64_t>(taken))), textFor(taken))
                << "run " << taken;
            ++taken;
        }
    }
    std::uint64_t expectedBytes = 0;
    for (std::uint64_t n = taken; n < pushed; ++n)
        expectedBytes += textFor(n).size();
    EXPECT_EQ(queue.queuedBytes(), expectedBytes);
}

// A batch writes straight from storage: its pieces are the text in order, none longer than a
// block, and they stay readable while more text is read in at the back.
TEST(ReleaseQueue, TakenTextIsWrittenFromStorageInPieces) {
    ReleaseQueue queue;
    ASSERT_TRUE(queue.push(std::string(StorageBlockBytes - 10, 'q'), at(1)));
    ASSERT_TRUE(queue.push(std::string(2 * StorageBlockBytes, 'r'), at(2))); // three blocks
    const TakenText taken = queue.takeDue(at(2));
    std::vector<iovec> pieces;
    queue.piecesOf(taken, pieces);
    for (int i = 0; i < 3000; ++i) // growth at the back while the pieces are in use
        ASSERT_TRUE(queue.push(std::string(1000, 's'), at(3)));
    std::string written;
    for (const auto& piece : pieces) {
        EXPECT_LE(piece.iov_len, StorageBlockBytes);
        written.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
    }
    EXPECT_EQ(pieces.size(), 3u);
    EXPECT_TRUE(written ==
                std::string(StorageBlockBytes - 10, 'q') + std::string(2 * StorageBlockBytes, 'r'));
}

// Storage is reused while the queue is busy, and given back, all but a small reserve, once it
// has drained.
TEST(ReleaseQueue, StorageIsReusedThenGivenBackWhenDrained) {
    ReleaseQueue queue;
    const std::string text(200'000, 'x');
    std::int64_t instant = 0;
    auto churn = [&] {
        for (int i = 0; i < 2000; ++i) {
            if (queue.runCount() >= 100)
                release(queue, *queue.front());
            ASSERT_TRUE(queue.push(text, at(++instant)));
        }
        ASSERT_GT(queue.storageBytes(), 10 * StorageBlockBytes);
    };
    churn();
    const std::size_t busy = queue.storageBytes();
    churn();
    EXPECT_EQ(queue.storageBytes(), busy);
    release(queue, Instant::max());
    EXPECT_LE(queue.storageBytes(), (DrainedReserveBlocks + 2) * StorageBlockBytes);
}

// The writer takes runs ahead of their instants and finishes their text a batch at a time:
// taken runs stay readable until finished, and what is taken next starts where they end.
TEST(ReleaseQueue, RunsTakenAheadAreFinishedAPartAtATime) {
    ReleaseQueue queue;
    ASSERT_TRUE(queue.push("a\n", at(10), {2, 0}));
    ASSERT_TRUE(queue.push("bc\n", at(20), {5, 0}));
    ASSERT_TRUE(queue.push("def\n", at(30), {9, 0}));
    std::array<QueuedRun, 2> runs{};
    ASSERT_EQ(queue.takeRuns(runs), 2u);
    EXPECT_EQ(runs[1].releaseNanos, 20);
    EXPECT_EQ(runs[1].source.offset, 5u);
    EXPECT_EQ(queue.takenEnd(), 5u);
    EXPECT_EQ(queue.front(), at(30));
    queue.finish(runs[0].textEnd);
    EXPECT_EQ(queue.writtenBytes(), 2u);
    EXPECT_EQ(queue.waitingBytes(), 7u);
    std::vector<iovec> pieces;
    queue.piecesOf(2, queue.takenEnd(), pieces);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(std::string(static_cast<const char*>(pieces[0].iov_base), pieces[0].iov_len), "bc\n");
    const TakenText rest = queue.takeDue(at(30));
    EXPECT_EQ(queue.copy(rest.begin, rest.end), "def\n");
    EXPECT_EQ(queue.takeRuns(runs), 0u);
    queue.finishTaken();
    EXPECT_EQ(queue.queuedBytes(), 0u);
}

} // namespace
} // namespace tarnwick
