// Whether what is at a hold's path holds a run: judged as the state file is trusted.

#include "state/hold_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tarnwick {
namespace {

// The verdict rests only on the entry passed in and the user id, so no file is created and root's
// files can be tested without being root.
TEST(HoldFile, OnlyARegularFileOfTheRunsUserOrRootThatNoOneElseMayWriteHolds) {
    constexpr std::uint32_t user = 1000;
    struct Case {
        const char* name;
        std::optional<HoldEntry> entry;
        HoldVerdict verdict;
    };
    // Each refused row breaks one rule alone. Mode 0620 adds group write and 0602 adds write for
    // others, the latter on root's file to show that ownership does not excuse it. The folder has
    // the right owner and no write bit for others, so its type alone refuses it.
    const Case cases[] = {
        {"nothing there", std::nullopt, HoldVerdict::none},
        {"the user's", HoldEntry{true, user, S_IFREG | 0600}, HoldVerdict::held},
        {"root's", HoldEntry{true, 0, S_IFREG | 0600}, HoldVerdict::held},
        {"readable by all", HoldEntry{true, user, S_IFREG | 0644}, HoldVerdict::held},
        {"another user's", HoldEntry{true, 1001, S_IFREG | 0600}, HoldVerdict::untrusted},
        {"group-writable", HoldEntry{true, user, S_IFREG | 0620}, HoldVerdict::untrusted},
        {"world-writable", HoldEntry{true, 0, S_IFREG | 0602}, HoldVerdict::untrusted},
        {"a symbolic link", HoldEntry{false, user, S_IFLNK | 0777}, HoldVerdict::untrusted},
        {"a folder", HoldEntry{false, user, S_IFDIR | 0700}, HoldVerdict::untrusted},
    };
    for (const Case& c : cases)
        EXPECT_EQ(judgeHold(c.entry, user), c.verdict) << c.name;
    // Both names are the state file's path with a suffix added, which keeps them in its folder.
    EXPECT_EQ(holdPathOf("/var/lib/tarnwick/app/state"), "/var/lib/tarnwick/app/state.hold");
    EXPECT_EQ(discardRequestPathOf("/var/lib/tarnwick/app/state"),
              "/var/lib/tarnwick/app/state.discard");
}

} // namespace
} // namespace tarnwick
