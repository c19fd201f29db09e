// Which files rotated while the tool was stopped are read, and in which order, and which file is
// the copy of a truncated one, on plain facts.

#include "state/source_folder.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <span>
#include <string_view>

namespace tarnwick {
namespace {

struct Rotated {
    std::string name;
    timespec born;
};

std::vector<std::string> readInOrder(const std::vector<Rotated>& rotated, timespec since) {
    std::vector<CandidateFile> files;
    for (const auto& each : rotated) {
        CandidateFile file;
        file.path = "/logs/" + each.name;
        file.born = each.born;
        files.push_back(std::move(file));
    }
    std::vector<std::string> names;
    for (const CandidateFile* file : bornAfter(files, since))
        names.push_back(file->path.substr(6));
    return names;
}

// Rotations one after another while stopped are often made in one tick of the file times: their
// names tell their order then, and only then.
TEST(BornAfter, OldestFirstByBirthAndByNameWithinOneTick) {
    const timespec record{100, 0};
    const timespec tick{200, 4'000'000};
    struct Case {
        const char* name;
        std::vector<Rotated> rotated;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"dated names in one tick",
         {{"app.log-20261005", tick}, {"app.log-20261004", tick}},
         {"app.log-20261004", "app.log-20261005"}},
        {"numbered names in one tick: the higher number is older",
         {{"app.log.1", tick}, {"app.log.10", tick}, {"app.log.2", tick}},
         {"app.log.10", "app.log.2", "app.log.1"}},
        {"birth times apart: they decide, whatever the names",
         {{"app.log-20261001", {300, 0}}, {"app.log-20261009", tick}},
         {"app.log-20261009", "app.log-20261001"}},
        {"born before the record: not read",
         {{"app.log.1", {50, 0}}, {"app.log.2", tick}},
         {"app.log.2"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readInOrder(c.rotated, record), c.expected) << c.name;
}

// A truncation just seen: its copy was taken just before it. A recorded start as short as a
// line's first bytes matches older copies too, often longer; the newest is the copy then. Without
// birth times, and at a restart, the longest is taken, as a copy may have been outgrown.
TEST(FindCopy, TheNewestCopyWhenATruncationWasJustSeen) {
    const auto candidate = [](const char* name, std::string_view text, timespec born) {
        CandidateFile file;
        file.path = std::string("/logs/") + name;
        file.status.identity = {1, static_cast<std::uint64_t>(std::hash<std::string_view>{}(name))};
        file.status.size = text.size();
        for (const char c : text)
            file.head.push_back(static_cast<std::byte>(c));
        file.born = born;
        return file;
    };
    const std::string start = "0:";
    const KnownFile recorded{{1, 7},
                             {fnv1a64(std::as_bytes(std::span(start.data(), start.size()))), 2}};
    struct Case {
        const char* name;
        bool newest;
        bool withBirth;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"just truncated: the newest", true, true, "app.log.1"},
        {"just truncated, no birth times: the longest", true, false, "app.log.2"},
        {"at a restart: the longest", false, true, "app.log.2"},
    };
    for (const auto& c : cases) {
        std::vector<CandidateFile> files = {
            candidate("app.log.2", "0:5 an older life\n0:6 more\n", {100, 0}),
            candidate("app.log.1", "0:7", {200, 0}),
            candidate("app.log.3", "1:0 another start\n", {300, 0}),
        };
        if (!c.withBirth)
            for (auto& file : files)
                file.born.reset();
        const CandidateFile* found = findCopy(files, recorded, c.newest);
        ASSERT_NE(found, nullptr) << c.name;
        EXPECT_EQ(found->path, std::string("/logs/") + c.expected) << c.name;
    }
}

} // namespace
} // namespace tarnwick
