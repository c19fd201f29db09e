// Which files rotated while the tool was stopped are read, and in which order, on plain facts.

#include "state/source_folder.hpp"

#include <gtest/gtest.h>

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

} // namespace
} // namespace tarnwick
