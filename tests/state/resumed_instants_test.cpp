/*
 * Checks which recorded read times survive a restart: ranges not yet written are kept, and their
 * readings count only within the same boot. The boot is known by an id parsed from the kernel's
 * text.
 */
#include "state/resumed_instants.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(ResumedInstants, OnlyTheBytesFromWhereReadingStartsKeepTheirRanges) {
    // Each range ends at its first number and begins where the one before ends; the second is its
    // reading.
    const std::vector<ReadRange> recorded = {{100, 1}, {200, 2}, {300, 3}};
    struct Case {
        const char* name;
        std::uint64_t start;
        std::uint64_t size;
        std::vector<ReadRange> kept;
    };
    // With a size of 150, the ranges ending at 200 and 300 are both cut to 150 and become one with
    // reading 3.
    const std::vector<Case> cases = {
        {"all of them", 0, 300, recorded},
        {"the first partly written", 50, 300, recorded},
        {"the first written whole", 100, 300, {{200, 2}, {300, 3}}},
        {"a file grown since keeps its ranges; the rest is read anew", 0, 999, recorded},
        {"a shorter file: ranges cut to its end become one, at the later reading",
         0,
         150,
         {{100, 1}, {150, 3}}},
        {"everything written", 300, 300, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rangesBeyond(recorded, c.start, c.size), c.kept);
    }
}

TEST(ResumedInstants, ReadingsAreUsedOnlyInTheBootTheyWereTakenIn) {
    const BootId one{1};
    const BootId two{2};
    EXPECT_TRUE(sameBoot(one, one));
    EXPECT_FALSE(sameBoot(one, two));
    EXPECT_FALSE(sameBoot(std::nullopt, one));
    EXPECT_FALSE(sameBoot(one, std::nullopt));
    // Two unknown boots are not the same one, although two empty optionals compare equal.
    EXPECT_FALSE(sameBoot(std::nullopt, std::nullopt));
}

TEST(ResumedInstants, TheKernelsBootIdIsParsedAndAnythingElseIsNone) {
    const auto id = parseBootId("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n");
    ASSERT_TRUE(id);
    EXPECT_EQ((*id)[0], 0x0f);
    EXPECT_EQ((*id)[15], 0xf0);
    // Capitals and a missing line feed give the same id.
    EXPECT_EQ(parseBootId("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"), id);
    for (const char* text :
         {"", "0f1e2d3c4b5a697887 96a5b4c3d2e1f0xx", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg",
          "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00"})
        EXPECT_FALSE(parseBootId(text)) << text;
    EXPECT_TRUE(currentBootId()) << "Linux has said which boot this is since 2.6";
}

} // namespace
} // namespace tarnwick
