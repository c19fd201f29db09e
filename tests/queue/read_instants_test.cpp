/*
 * Feeds readings, each an end offset and the instant it was read, into ReadInstants and checks the
 * ranges it keeps. The helpers build series of readings and collect the resulting ranges for
 * comparison. The tests cover merging by time, the cap on the number of ranges, and the removal of
 * written bytes.
 */
#include "queue/read_instants.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace tarnwick {
namespace {

constexpr std::int64_t Ms = 1'000'000;

// The ranges are copied into a vector because the ReadInstants they come from ends with this call.
std::vector<ReadRange> notedAll(const std::vector<ReadRange>& readings) {
    ReadInstants reads;
    for (const ReadRange& reading : readings)
        reads.note(reading.end, reading.readNanos);
    return {reads.ranges().begin(), reads.ranges().end()};
}

// Readings far apart, `count` of them: the bytes up to 100 * (i + 1) read at i seconds, plus
// `extra` milliseconds for the i-th.
std::vector<ReadRange> spaced(std::size_t count, std::vector<std::int64_t> extra = {}) {
    std::vector<ReadRange> readings;
    for (std::size_t i = 0; i < count; ++i)
        readings.push_back({100 * (i + 1), static_cast<std::int64_t>(i) * 1000 * Ms +
                                               (i < extra.size() ? extra[i] * Ms : 0)});
    return readings;
}

// A merged range takes the later instant: ends 10, 20 and 30 read at 0, 2 and 4 ms become one
// range ending at 30, dated 4 ms. Dating it 0 ms would make bytes 20 to 30 due 4 ms early.
TEST(ReadInstants, MergingKeepsTheLaterReadingSoNoByteIsEverDueEarly) {
    struct Case {
        const char* name;
        std::vector<ReadRange> readings;
        std::vector<ReadRange> kept;
    };
    std::vector<ReadRange> full = spaced(MaxReadRanges);
    // The -900 moves the ninth reading from 8000 to 7100 ms, just after the eighth at 7000 ms.
    std::vector<ReadRange> oneMore = spaced(MaxReadRanges + 1, {0, 0, 0, 0, 0, 0, 0, 0, -900});
    // The 8th and 9th readings are 100 ms apart, the closest pair: they become one, at the 9th.
    std::vector<ReadRange> merged = oneMore;
    // Index 7 is the range ending at 800; without it, the one ending at 900 covers those bytes
    // too.
    merged.erase(merged.begin() + 7);
    const std::vector<Case> cases = {
        {"nothing read", {}, {}},
        {"readings within the merge window are one range at the later reading",
         {{10, 0}, {20, 2 * Ms}, {30, 4 * Ms}},
         {{30, 4 * Ms}}},
        {"readings apart stay apart", {{10, 0}, {20, 6 * Ms}}, {{10, 0}, {20, 6 * Ms}}},
        {"a reading of nothing new changes nothing", {{10, 0}, {10, 50 * Ms}}, {{10, 0}}},
        {"as many ranges as fit stay as they are", full, full},
        {"one more merges the two read closest together, at the later reading", oneMore, merged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(notedAll(c.readings), c.kept);
    }
}

TEST(ReadInstants, ABusyFileStaysWithinItsRangesAndEveryByteIsCoveredNoEarlierThanItsRead) {
    ReadInstants reads;
    std::vector<ReadRange> readings;
    for (std::uint64_t i = 1; i <= 10'000; ++i) {
        // Readings 4 to 16 ms apart, some within the merge window.
        const auto at = static_cast<std::int64_t>(i * 10 + i * i % 7) * Ms;
        readings.push_back({i * 10, at});
        reads.note(i * 10, at);
    }
    ASSERT_LE(reads.ranges().size(), MaxReadRanges);
    EXPECT_EQ(reads.ranges().back().end, 100'000U);
    for (const ReadRange& reading : readings) {
        // The range holding the reading's last byte.
        const auto ranges = reads.ranges();
        // Ranges hold only their ends, in ascending order, so the first end at or past the
        // reading's marks its holder.
        const auto holder = std::find_if(ranges.begin(), ranges.end(),
                                         [&](const ReadRange& r) { return r.end >= reading.end; });
        ASSERT_NE(holder, ranges.end());
        EXPECT_GE(holder->readNanos, reading.readNanos) << "bytes up to " << reading.end;
    }
}

TEST(ReadInstants, WrittenBytesLeaveTheirRanges) {
    ReadInstants reads;
    for (const ReadRange& r : spaced(4))
        reads.note(r.end, r.readNanos);
    // Offset 150 lies inside the range ending at 200, which therefore stays whole; only the one
    // ending at 100 goes.
    reads.dropThrough(150);
    EXPECT_EQ(std::vector<ReadRange>(reads.ranges().begin(), reads.ranges().end()),
              (std::vector<ReadRange>{{200, 1000 * Ms}, {300, 2000 * Ms}, {400, 3000 * Ms}}));
    reads.dropThrough(400);
    EXPECT_TRUE(reads.ranges().empty());
}

} // namespace
} // namespace tarnwick
