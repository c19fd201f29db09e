// End to end: the operator holds and releases the writing of a run with a state file. While
// held nothing reaches the destination, however long it has been due; the hold outlasts the run;
// once released, what fell due is written at once, in order.

#include "state/hold_file.hpp"
#include "state/state_file.hpp"
#include "support/test_support.hpp"
#include "support/tool_process.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::appendFile;
using testing::eventually;
using testing::exists;
using testing::exitedWith;
using testing::killedBy;
using testing::readFile;
using testing::ToolProcess;
using testing::writeFile;

// Long past the delay of the runs below (1 s): what is not written by then is held back.
constexpr auto WellPastDue = 3s;

class WindowHold : public testing::RelayFolder {
  protected:
    // The state file's folder is the source's, watched for both.
    std::unique_ptr<ToolProcess> run() {
        return std::make_unique<ToolProcess>(
            std::vector<std::string>{"--follow=name", "--state=" + state, source, destination, "1"},
            path("stderr.txt"));
    }

    struct Answer {
        std::optional<int> status;
        std::string output;
        std::string errors;
    };
    // `tarnwick --hold=FILE` or `--release=FILE`, run to its end.
    Answer command(const std::string& option, const std::string& file) {
        ToolProcess tool({option + "=" + file}, path("command-stderr.txt"));
        const auto status = tool.wait();
        return {status, tool.standardOutput(), tool.standardError()};
    }

    // A run that has relayed its first line, so the destination and the record exist.
    std::unique_ptr<ToolProcess> runRelaying() {
        writeFile(source, "present at start-up\n");
        auto tool = run();
        EXPECT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
        appendFile(source, "before\n");
        EXPECT_TRUE(eventually([&] { return readFile(destination) == "before\n"; }))
            << tool->standardError();
        return tool;
    }

    bool recordSaysHeld() {
        auto read = StateFile::read(state);
        return read && read->record.heldSince.has_value();
    }

    const std::string quoted() const { return "\"" + state + "\""; }
};

TEST_F(WindowHold, NothingIsWrittenWhileHeldAndWhatFellDueIsWrittenAtOnceOnRelease) {
    auto tool = runRelaying();
    const Answer held = command("--hold", state);
    ASSERT_TRUE(exitedWith(held.status, 0)) << held.errors;
    EXPECT_EQ(held.output, "Held: the tarnwick running on " + quoted() +
                               " writes nothing more until --release\n");
    EXPECT_TRUE(recordSaysHeld());

    appendFile(source, "during 1\n");
    appendFile(source, "during 2\n");
    ASSERT_TRUE(tool->waitUntilRead(source));
    std::this_thread::sleep_for(WellPastDue);
    EXPECT_EQ(readFile(destination), "before\n");

    const auto released = Clock::now();
    const Answer answer = command("--release", state);
    ASSERT_TRUE(exitedWith(answer.status, 0)) << answer.errors;
    EXPECT_EQ(answer.output, "Released: the tarnwick running on " + quoted() +
                                 " writes what fell due while held now\n");
    ASSERT_TRUE(
        eventually([&] { return readFile(destination) == "before\nduring 1\nduring 2\n"; }));
    // Long overdue: written at once, not a delay after the release.
    EXPECT_LT(Clock::now() - released, WellPastDue);
    EXPECT_FALSE(recordSaysHeld());

    appendFile(source, "after\n");
    EXPECT_TRUE(
        eventually([&] { return readFile(destination) == "before\nduring 1\nduring 2\nafter\n"; }));
    EXPECT_EQ(tool->standardError(), "");
}

struct Stop {
    const char* name;
    int signal;
};

class HoldAcrossStops : public WindowHold, public ::testing::WithParamInterface<Stop> {};

// The hold is the operator's, not the run's: a restart (a deploy, a crash) starts held.
TEST_P(HoldAcrossStops, TheNextRunStartsHeld) {
    auto tool = runRelaying();
    ASSERT_TRUE(exitedWith(command("--hold", state).status, 0));
    appendFile(source, "held 1\n");
    ASSERT_TRUE(tool->waitUntilRead(source));
    tool->signal(GetParam().signal);
    EXPECT_TRUE(killedBy(tool->wait(), GetParam().signal));

    tool = run();
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    appendFile(source, "held 2\n");
    ASSERT_TRUE(tool->waitUntilRead(source));
    ASSERT_TRUE(eventually([&] { return recordSaysHeld(); }));
    std::this_thread::sleep_for(WellPastDue);
    EXPECT_EQ(readFile(destination), "before\n");

    ASSERT_TRUE(exitedWith(command("--release", state).status, 0));
    EXPECT_TRUE(eventually([&] { return readFile(destination) == "before\nheld 1\nheld 2\n"; }));
    EXPECT_EQ(tool->standardError(), "");
}

// A line read while held, its file then rotated before the writer finished it: after a restart
// the line's start comes back as text read before the stop, and the new file's first line waits
// for the line's rest as it would had the tool not stopped, instead of being glued onto it.
TEST_P(HoldAcrossStops, ALineLeftOpenByARotationIsFinishedBeforeTheNewFile) {
    auto tool = runRelaying();
    ASSERT_TRUE(exitedWith(command("--hold", state).status, 0));
    appendFile(source, "partial");
    ASSERT_TRUE(tool->waitUntilRead(source));
    const std::string rotated = path("app.log.1");
    std::filesystem::rename(source, rotated);
    writeFile(source, "new 1\n");
    ASSERT_TRUE(eventually([&] { return testing::holdsOpen(tool->pid(), source); }));
    tool->signal(GetParam().signal);
    EXPECT_TRUE(killedBy(tool->wait(), GetParam().signal));

    tool = run();
    ASSERT_TRUE(tool->waitUntilRead(rotated)) << tool->standardError();
    appendFile(rotated, " rest\n");
    ASSERT_TRUE(exitedWith(command("--release", state).status, 0));
    EXPECT_TRUE(eventually([&] {
        return readFile(destination) == "before\npartial rest\nnew 1\n";
    })) << readFile(destination)
        << tool->standardError();
    EXPECT_EQ(tool->standardError(), "");
}

INSTANTIATE_TEST_SUITE_P(Stops, HoldAcrossStops,
                         ::testing::Values(Stop{"sigterm", SIGTERM}, Stop{"kill9", SIGKILL}),
                         [](const auto& test) { return std::string(test.param.name); });

// A partial line relayed, the tool stopped, and the line's rest compressed away with its file
// while held: a run that starts held ends that line only once released, ahead of the new file's
// first line, so nothing at all is written while held.
TEST_F(WindowHold, ALineWhoseRestIsGoneIsEndedOnlyOnceReleased) {
    auto tool = runRelaying();
    appendFile(source, "half");
    ASSERT_TRUE(eventually([&] {
        auto read = StateFile::read(state);
        return readFile(destination) == "before\nhalf" && read && read->record.destination &&
               read->record.destination->size == 11;
    })) << readFile(destination);
    tool->signal(SIGTERM);
    EXPECT_TRUE(killedBy(tool->wait(), SIGTERM));
    ASSERT_TRUE(exitedWith(command("--hold", state).status, 0));
    appendFile(source, " rest\n");
    std::filesystem::rename(source, path("app.log.1"));
    writeFile(path("app.log.1.gz"), "\x1f\x8b compressed");
    std::filesystem::remove(path("app.log.1"));
    writeFile(source, "new 1\n");

    tool = run();
    ASSERT_TRUE(tool->waitUntilRead(source)) << tool->standardError();
    ASSERT_TRUE(eventually([&] { return recordSaysHeld(); }));
    std::this_thread::sleep_for(WellPastDue);
    EXPECT_EQ(readFile(destination), "before\nhalf");

    ASSERT_TRUE(exitedWith(command("--release", state).status, 0));
    EXPECT_TRUE(eventually([&] { return readFile(destination) == "before\nhalf\nnew 1\n"; }))
        << readFile(destination);
    EXPECT_TRUE(tool->standardError().starts_with("Rotated source file not found"))
        << tool->standardError();
}

// With no run on the state file the commands return at once; the hold waits for the next run.
TEST_F(WindowHold, WithoutARunningInstanceTheHoldIsKeptForTheNextStart) {
    {
        auto tool = runRelaying();
        tool->signal(SIGTERM);
        EXPECT_TRUE(killedBy(tool->wait(), SIGTERM));
    }
    Answer answer = command("--hold", state);
    ASSERT_TRUE(exitedWith(answer.status, 0)) << answer.errors;
    EXPECT_EQ(answer.output,
              "Held: no tarnwick runs on " + quoted() + " now; the next one starts held\n");
    struct stat hold {};
    ASSERT_EQ(::lstat(holdPathOf(state).c_str(), &hold), 0);
    EXPECT_TRUE(S_ISREG(hold.st_mode));
    EXPECT_EQ(hold.st_mode & 0777, 0600U);
    // Holding again changes nothing.
    EXPECT_TRUE(exitedWith(command("--hold", state).status, 0));

    appendFile(source, "while stopped\n");
    auto tool = run();
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    ASSERT_TRUE(eventually([&] { return recordSaysHeld(); }));
    std::this_thread::sleep_for(WellPastDue);
    EXPECT_EQ(readFile(destination), "before\n");
    tool->signal(SIGTERM);
    EXPECT_TRUE(killedBy(tool->wait(), SIGTERM));

    answer = command("--release", state);
    ASSERT_TRUE(exitedWith(answer.status, 0)) << answer.errors;
    EXPECT_EQ(answer.output,
              "Released: no tarnwick runs on " + quoted() + " now; the next one writes as usual\n");
    EXPECT_FALSE(exists(holdPathOf(state)));
    answer = command("--release", state);
    ASSERT_TRUE(exitedWith(answer.status, 0)) << answer.errors;
    EXPECT_EQ(answer.output, "Not held: " + quoted() + " had no hold\n");

    tool = run();
    EXPECT_TRUE(eventually([&] { return readFile(destination) == "before\nwhile stopped\n"; }));
    EXPECT_EQ(tool->standardError(), "");
}

// Something at the hold's path that is not a hold of the run's user: the commands leave it as
// it is and say so, and a run does not take it for a hold.
TEST_F(WindowHold, WhatIsNotATrustedHoldIsRefusedAndIgnored) {
    struct Planted {
        const char* name;
        bool needsRoot;
        void (*plant)(const std::string& at, const std::string& folder);
    };
    const Planted cases[] = {
        {"symbolic link", false,
         [](const std::string& at, const std::string& folder) {
             writeFile(folder + "/elsewhere", "");
             ASSERT_EQ(::symlink((folder + "/elsewhere").c_str(), at.c_str()), 0);
         }},
        {"writable by others", false,
         [](const std::string& at, const std::string&) {
             writeFile(at, "");
             ASSERT_EQ(::chmod(at.c_str(), 0622), 0);
         }},
        {"another user's", true,
         [](const std::string& at, const std::string&) {
             writeFile(at, "");
             ASSERT_EQ(::chmod(at.c_str(), 0600), 0);
             ASSERT_EQ(::chown(at.c_str(), 61234, 61234), 0);
         }},
    };
    {
        auto tool = runRelaying();
        tool->signal(SIGTERM);
        EXPECT_TRUE(killedBy(tool->wait(), SIGTERM));
    }
    const std::string hold = holdPathOf(state);
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        std::filesystem::remove(hold);
        c.plant(hold, dir_);
        const std::string refusal = "Error: hold file \"" + hold +
                                    "\" is not a regular file of the state file's owner or root "
                                    "that no one else may write: left as it is\n";
        for (const char* option : {"--hold", "--release"}) {
            const Answer answer = command(option, state);
            EXPECT_TRUE(exitedWith(answer.status, 1)) << option;
            EXPECT_EQ(answer.errors, refusal) << option;
            EXPECT_TRUE(exists(hold));
        }
        auto tool = run();
        const std::string line = std::string("written despite the ") + c.name + "\n";
        ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
        appendFile(source, line);
        EXPECT_TRUE(
            eventually([&] { return readFile(destination).find(line) != std::string::npos; }));
        EXPECT_EQ(tool->standardError(),
                  "Hold file \"" + hold +
                      "\" is not trusted (not a regular file of this user or root, or writable by "
                      "others): writing goes on\n");
        tool->signal(SIGTERM);
        EXPECT_TRUE(killedBy(tool->wait(), SIGTERM));
    }
}

// Root holds the run of a service's own user, whose state file and folder are that user's.
TEST_F(WindowHold, RootMayHoldTheRunOfAnotherUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    {
        auto tool = runRelaying();
        tool->signal(SIGTERM);
        EXPECT_TRUE(killedBy(tool->wait(), SIGTERM));
    }
    ASSERT_EQ(::chown(dir_.c_str(), 61234, 61234), 0);
    ASSERT_EQ(::chown(state.c_str(), 61234, 61234), 0);
    const Answer answer = command("--hold", state);
    EXPECT_TRUE(exitedWith(answer.status, 0)) << answer.errors;
    EXPECT_EQ(lookAtHold(state, 61234), HoldVerdict::held);
    EXPECT_TRUE(exitedWith(command("--release", state).status, 0));
    EXPECT_FALSE(exists(holdPathOf(state)));
    ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
}

TEST_F(WindowHold, AStateFileThatIsNotThereIsReported) {
    const Answer answer = command("--hold", state);
    EXPECT_TRUE(exitedWith(answer.status, 1));
    EXPECT_EQ(answer.errors,
              "Error: state file \"" + state + "\": No such file or directory (os error 2)\n");
    EXPECT_FALSE(exists(holdPathOf(state)));
}

} // namespace
} // namespace tarnwick
