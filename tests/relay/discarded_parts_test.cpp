// What a discard drops, and how its notice names it: of each file, what was taken beyond where
// the destination holds it.

#include "relay/followed_files.hpp"
#include "text/messages.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(Discard, DropsOfEachFileWhatWasTakenBeyondWhatTheDestinationHolds) {
    struct Case {
        const char* name;
        std::vector<WaitingBytes> files;
        std::vector<DiscardedBytes> dropped;
    };
    const Case cases[] = {
        {"nothing waits", {{{1, 2}, 500, 500}}, {}},
        {"one file", {{{1, 2}, 100, 220}}, {{1, 2, 100, 220}}},
        // A rotated file still read out, then the one at the path.
        {"two files, oldest first",
         {{{1, 2}, 900, 1000}, {{1, 3}, 0, 40}},
         {{1, 2, 900, 1000}, {1, 3, 0, 40}}},
        {"a file written in full is not named",
         {{{1, 2}, 1000, 1000}, {{1, 3}, 0, 40}},
         {{1, 3, 0, 40}}},
        // Truncated after its text was written: nothing of it is behind the destination.
        {"a file behind its record", {{{1, 2}, 300, 10}}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(discardedParts(c.files), c.dropped) << c.name;
}

TEST(Discard, TheNoticeNamesEveryFileItsOffsetsAndTheBytesInAll) {
    EXPECT_EQ(discardNotice("/var/log/app.log", {{7, 8, 100, 220}, {7, 9, 0, 40}}),
              "Discarded while held: 160 bytes read from \"/var/log/app.log\" are never relayed: "
              "device 7, inode 8, offsets 100 to 220; device 7, inode 9, offsets 0 to 40");
    EXPECT_EQ(discardNotice("/var/log/app.log", {}),
              "Discarded while held: 0 bytes read from \"/var/log/app.log\" are never relayed");
}

} // namespace
} // namespace tarnwick
