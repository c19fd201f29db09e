/*
 * Feeds a queue lines with made-up release instants and checks what comes out of its front, and
 * the byte count, after each step. Text enters whole through admit, or in pieces as an open line
 * that counts as queued only once admitted. It leaves one line at a time through takeFront, or as
 * one run of everything due through takeDue. Block-sized lines and long churns make the storage
 * grow, wrap and be reused underneath.
 */
#include "release_queue.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// Instants are bare nanosecond counts, so due times compare exactly and no test has to wait.
Instant at(std::int64_t nanos) {
    return Instant(Instant::duration(nanos));
}

TEST(ReleaseQueue, EmptyQueueHasNoFront) {
    ReleaseQueue queue;
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_FALSE(queue.front().has_value());
    EXPECT_EQ(queue.queuedBytes(), 0u);
}

TEST(ReleaseQueue, CountsQueuedTextBytes) {
    ReleaseQueue queue;
    queue.admit(std::string(10, 'a'), at(1));
    queue.admit(std::string(20, 'b'), at(2));
    queue.admit(std::string(30, 'c'), at(3));
    EXPECT_EQ(queue.queuedBytes(), 60u);
    const PendingLine first = queue.takeFront();
    EXPECT_EQ(first.releaseAt, at(1));
    EXPECT_EQ(first.text.str(), std::string(10, 'a'));
    EXPECT_EQ(queue.queuedBytes(), 50u);
    EXPECT_EQ(queue.front(), at(2));
    queue.discard();
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(queue.queuedBytes(), 0u);
}

// wouldExceed only asks and reserves nothing: with 100 bytes of budget and 76 used, 24 more fit
// and 25 do not, and the 24 can still be admitted afterwards.
TEST(ReleaseQueue, AdmitsAnExactFitAndRefusesOneByteMore) {
    for (std::uint64_t budget : {std::uint64_t{100}, MaxQueuedBytes}) {
        ReleaseQueue queue(budget);
        const std::uint64_t used = budget - 24;
        EXPECT_FALSE(queue.wouldExceed(budget));
        EXPECT_TRUE(queue.wouldExceed(budget + 1));
        if (budget == 100)
            queue.admit(std::string(used, 'x'), at(1));
        else
            continue; // the full budget is exercised by the benchmark, not by a gigabyte here
        EXPECT_FALSE(queue.wouldExceed(24));
        EXPECT_TRUE(queue.wouldExceed(25));
        queue.admit(std::string(24, 'y'), at(2));
        EXPECT_EQ(queue.queuedBytes(), budget);
        EXPECT_TRUE(queue.wouldExceed(1));
    }
}

// Lines of many sizes, some longer than a storage block, taken while more arrive: every line
// comes out whole and in order however often the storage grew or wrapped in between.
TEST(ReleaseQueue, KeepsOrderAcrossGrowthAndReuse) {
    ReleaseQueue queue;
    std::uint64_t admitted = 0;
    std::uint64_t taken = 0;
    auto lineFor = [](std::uint64_t n) {
        // Now and then a line longer than a storage block.
        const std::size_t length = n % 997 == 0 ? StorageBlockBytes + n : 1 + (n * 7919) % 300;
        return std::string(length, static_cast<char>('a' + n % 26)) + std::to_string(n);
    };
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 500; ++i, ++admitted)
            queue.admit(lineFor(admitted), at(static_cast<std::int64_t>(admitted)));
        // Every fifth round empties the queue; the others leave 300 lines, so round 0 admits 500
        // and takes 200.
        const std::uint64_t keep = round % 5 == 4 ? 0 : 300;
        while (admitted - taken > keep) {
            // The release instant is the line's number, so a lost or repeated line shows here
            // before its text is compared.
            ASSERT_EQ(queue.front(), at(static_cast<std::int64_t>(taken)));
            const PendingLine line = queue.takeFront();
            ASSERT_EQ(line.text.str(), lineFor(taken)) << "line " << taken;
            ++taken;
        }
    }
    std::uint64_t expectedBytes = 0;
    for (std::uint64_t n = taken; n < admitted; ++n)
        expectedBytes += lineFor(n).size();
    EXPECT_EQ(queue.queuedBytes(), expectedBytes);
}

TEST(ReleaseQueue, StorageIsReusedInSteadyState) {
    ReleaseQueue queue;
    const std::string line(100, 'x');
    auto churn = [&] {
        for (int i = 0; i < 200'000; ++i) {
            queue.admit(line, at(i));
            if (i >= 10'000)
                queue.takeFront();
        }
        while (!queue.isEmpty())
            queue.takeFront();
    };
    churn();
    const std::size_t afterFirst = queue.storageBytes();
    churn();
    EXPECT_EQ(queue.storageBytes(), afterFirst);
}

TEST(ReleaseQueue, OpenLineIsBuiltInPlace) {
    ReleaseQueue queue(64);
    queue.admit("first\n", at(1));
    queue.appendToOpenLine("sec");
    queue.appendToOpenLine("ond\xe2");
    EXPECT_EQ(queue.openLineBytes(), 7u);
    EXPECT_EQ(queue.queuedBytes(), 6u); // an open line is not queued yet
    // Cuts off the trailing 0xE2, the first byte of an unfinished UTF-8 character: 7 bytes become
    // the 6 of "second".
    queue.shortenOpenLine(1);
    queue.admitOpenLine(at(2));
    queue.appendToOpenLine("dropped");
    queue.abandonOpenLine();
    queue.admit("third", at(3));
    EXPECT_EQ(queue.takeFront().text.str(), "first\n");
    EXPECT_EQ(queue.takeFront().text.str(), "second");
    EXPECT_EQ(queue.takeFront().text.str(), "third");
    EXPECT_TRUE(queue.isEmpty());
}

TEST(ReleaseQueue, TakenTextIsReadableInPieces) {
    ReleaseQueue queue;
    // Leaves 10 bytes in the first block, so the next line is split into 10 bytes, a full block,
    // and a block less 10.
    queue.admit(std::string(StorageBlockBytes - 10, 'q'), at(1));
    queue.admit(std::string(2 * StorageBlockBytes, 'r'), at(2)); // spans three blocks
    queue.takeFront();
    const LineText text = queue.takeFront().text;
    std::uint64_t total = 0;
    int pieces = 0;
    while (total < text.size()) {
        auto piece = text.piece(total);
        // An empty piece would leave total where it is and the loop would never end.
        ASSERT_FALSE(piece.empty());
        EXPECT_EQ(piece.find_first_not_of('r'), std::string_view::npos);
        total += piece.size();
        ++pieces;
    }
    EXPECT_EQ(total, 2 * StorageBlockBytes);
    EXPECT_EQ(pieces, 3);
}

TEST(ReleaseQueue, TakeDueTakesExactlyTheDueLinesAsOneRun) {
    ReleaseQueue queue;
    queue.admit("a\n", at(10));
    queue.admit("bc\n", at(20));
    queue.admit("def\n", at(20));
    queue.admit("late\n", at(21));
    // One instant too early gives an empty run and leaves the queue as it was.
    EXPECT_EQ(queue.takeDue(at(9)).size(), 0u);
    EXPECT_EQ(queue.takeDue(at(20)).str(), "a\nbc\ndef\n"); // equal to the instant is due
    EXPECT_EQ(queue.queuedBytes(), 5u);
    EXPECT_EQ(queue.front(), at(21));
}

} // namespace
} // namespace tarnwick
